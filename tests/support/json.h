// What the programs write as JSON, read as a strict consumer reads it.
#ifndef SUPPORT_JSON_H
#define SUPPORT_JSON_H

#include <string>
#include <vector>

namespace support {

// What a strict reader finds wrong with text, lines of one JSON object
// each: a line that is not UTF-8 or not JSON, a lone surrogate in a string
// once decoded.  Empty where nothing is.  Throws std::system_error where
// the reader cannot be run.
std::string strict_json_problems(const std::string &text);

// Names that are not UTF-8, each in a way of its own, and one that is:
// their bytes, their JSON string as the programs write it (each byte that
// is no part of a character U+FFFD), and their bytes in hex, empty for the
// one that is UTF-8.
struct OddName {
	const char *what;
	std::string bytes, json, hex;
};
const std::vector<OddName> &odd_names();

} // namespace support

#endif
