#include "names.h"

#include <cstdio>

// The length of the character at s where it is well-formed UTF-8, or 0.
static std::size_t utf8_length(std::string_view s)
{
	const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
	const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
	const unsigned c = b(0);
	if (c < 0x80)
		return 1;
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

// Whether the character at s, len bytes long, is U+0080..U+009F.
static bool is_c1(std::string_view s, std::size_t len)
{
	return len == 2 && static_cast<unsigned char>(s[0]) == 0xc2 &&
	       static_cast<unsigned char>(s[1]) < 0xa0;
}

std::string json_string(std::string_view s)
{
	std::string out = "\"";
	char hex[8];
	while (!s.empty()) {
		const unsigned char c = static_cast<unsigned char>(s[0]);
		std::size_t len = utf8_length(s);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c == 0x7f) {
			std::snprintf(hex, sizeof hex, "\\u%04x", c);
			out += hex;
		} else if (is_c1(s, len)) {
			std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(s[1]));
			out += hex;
		} else if (len == 0) {
			out += "\\ufffd";
			len = 1;
		} else {
			out.append(s.substr(0, len));
		}
		s.remove_prefix(len);
	}
	return out + '"';
}

std::string json_name_fields(std::string_view key, std::string_view name)
{
	std::string fields = json_string(key) + ": " + json_string(name);
	bool utf8 = true;
	for (std::string_view rest = name; utf8 && !rest.empty();) {
		const std::size_t len = utf8_length(rest);
		utf8 = len != 0;
		rest.remove_prefix(len);
	}
	if (utf8)
		return fields;
	fields += ", " + json_string(std::string(key) + "_bytes") + ": \"";
	static const char digits[] = "0123456789abcdef";
	for (char ch : name) {
		const unsigned char c = static_cast<unsigned char>(ch);
		fields += digits[c >> 4];
		fields += digits[c & 0xf];
	}
	return fields + '"';
}

std::string text_line_name(std::string_view s)
{
	std::string out;
	while (!s.empty()) {
		const unsigned char c = static_cast<unsigned char>(s[0]);
		std::size_t len = utf8_length(s);
		if (c == '\\') {
			out += "\\\\";
		} else if (c == '\n') {
			out += "\\n";
		} else if (c == '\t') {
			out += "\\t";
		} else if (c == '\r') {
			out += "\\r";
		} else if (c < 0x20 || c == 0x7f || len == 0 || is_c1(s, len)) {
			// A C1 control's first byte here, and its second, alone, next.
			char octal[5];
			std::snprintf(octal, sizeof octal, "\\%03o", c);
			out += octal;
			len = 1;
		} else {
			out.append(s.substr(0, len));
		}
		s.remove_prefix(len);
	}
	return out;
}
