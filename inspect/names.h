// How the inspector writes a file's name: in a JSON string, and in a line
// of text.
#ifndef VESK_INSPECT_NAMES_H
#define VESK_INSPECT_NAMES_H

#include <string>
#include <string_view>

// A JSON string of any bytes: well-formed UTF-8 as it is, control
// characters escaped, and each byte of anything else as the lone surrogate
// U+DC80 + (byte - 0x80), as file names are often decoded, so that the name
// can be had back.
std::string json_string(std::string_view s);

// s with its control characters (bytes below 0x20, and 0x7f) as backslash
// escapes and a backslash as two, as the library writes them in its
// reports, so that a name can never forge a line.
std::string text_line_name(std::string_view s);

#endif
