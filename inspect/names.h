// How the inspector writes a file's name: in a JSON string, and in a line
// of text.
#ifndef VESK_INSPECT_NAMES_H
#define VESK_INSPECT_NAMES_H

#include <string>
#include <string_view>

// A JSON string of any bytes that every strict parser takes: well-formed
// UTF-8 as it is, control characters escaped (C1 too, which JSON allows
// raw, so that a string printed as it is cannot drive a terminal), and
// each byte that is no part of a character as U+FFFD.
std::string json_string(std::string_view s);

// A name as a field of a JSON object, "KEY": STRING, and where the name is
// not UTF-8, its bytes exactly after it (", \"KEY_bytes\": " and their
// lowercase hex), since the string then stands for more than one name.
std::string json_name_fields(std::string_view key, std::string_view name);

// s with its control characters (bytes below 0x20, 0x7f, and
// U+0080..U+009F) and each byte that is no part of a UTF-8 character as
// backslash escapes, octal a byte at a time but for \n, \t and \r, and a
// backslash as two, as the library writes them in its reports, so that
// a name can never forge a line or drive a terminal.
std::string text_line_name(std::string_view s);

#endif
