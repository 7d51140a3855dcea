// How the inspector writes a file's name: in a JSON string, and in a line
// of text.
#ifndef VESK_INSPECT_NAMES_H
#define VESK_INSPECT_NAMES_H

#include <string>
#include <string_view>

// A JSON string of any bytes that every strict parser takes: well-formed
// UTF-8 as it is, control characters escaped, and each byte that is no part
// of a character as U+FFFD.
std::string json_string(std::string_view s);

// A name as a field of a JSON object, "KEY": STRING, and where the name is
// not UTF-8, its bytes exactly after it (", \"KEY_bytes\": " and their
// lowercase hex), since the string then stands for more than one name.
std::string json_name_fields(std::string_view key, std::string_view name);

// s with its control characters (bytes below 0x20, and 0x7f) as backslash
// escapes and a backslash as two, as the library writes them in its
// reports, so that a name can never forge a line.
std::string text_line_name(std::string_view s);

#endif
