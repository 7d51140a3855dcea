/*
 * Makes a file name's raw bytes printable, walking the name once from front to back. json_string()
 * asks utf8_length() how many bytes to take at a time, while text_line_name() goes byte by byte
 * and passes bytes from 0x80 up unchanged.
 */
#include "names.h"

#include <cstdio>

// The length of the well-formed UTF-8 sequence at s, or 0.
static std::size_t utf8_length(std::string_view s)
{
	const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
	// The bounds test comes first, so a sequence cut short by the end of s is refused, not read
	// past.
	const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
	// Read without a bounds test: s must not be empty.
	const unsigned c = b(0);
	if (c >= 0xc2 && c <= 0xdf && tail(1))
		return 2;
	if (c >= 0xe0 && c <= 0xef && tail(1) && tail(2)) {
		const unsigned next = b(1);
		if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0)) // overlong, surrogate
			return 0;
		return 3;
	}
	if (c >= 0xf0 && c <= 0xf4 && tail(1) && tail(2) && tail(3)) {
		const unsigned next = b(1);
		if ((c == 0xf0 && next < 0x90) || (c == 0xf4 && next >= 0x90)) // overlong, too high
			return 0;
		return 4;
	}
	return 0;
}

std::string json_string(std::string_view s)
{
	std::string out = "\"";
	char hex[8];
	while (!s.empty()) {
		const unsigned char c = static_cast<unsigned char>(s[0]);
		std::size_t len = c < 0x80 ? 1 : utf8_length(s);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c == 0x7f) {
			std::snprintf(hex, sizeof hex, "\\u%04x", c);
			out += hex;
		} else if (len == 0) {
			std::snprintf(hex, sizeof hex, "\\u%04x", 0xdc00 + c);
			out += hex;
			len = 1;
		} else {
			out.append(s.substr(0, len));
		}
		s.remove_prefix(len);
	}
	return out + '"';
}

std::string text_line_name(std::string_view s)
{
	std::string out;
	for (char ch : s) {
		const unsigned char c = static_cast<unsigned char>(ch);
		if (c == '\\') {
			out += "\\\\";
		} else if (c >= 0x20 && c != 0x7f) {
			out += ch;
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\r') {
			out += "\\r";
		} else {
			// Backslash, three digits and the null: 0x1b gives \033.
			char octal[5];
			std::snprintf(octal, sizeof octal, "\\%03o", c);
			out += octal;
		}
	}
	return out;
}
