// The inspector's JSON strings.
#ifndef VESK_INSPECT_JSON_H
#define VESK_INSPECT_JSON_H

#include <string>
#include <string_view>

// A JSON string of any bytes: well-formed UTF-8 as it is, control
// characters escaped, and each byte of anything else as the lone surrogate
// U+DC80 + (byte - 0x80), as file names are often decoded, so that the name
// can be had back.
std::string json_string(std::string_view s);

#endif
