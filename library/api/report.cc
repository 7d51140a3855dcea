#include "api/report.h"

#include <cstring>

#include "api/boundary.h"

namespace vesk {

namespace {

// The backslash escape of a byte that is not written as it is.
const char *escape_of(unsigned char c, char (&buf)[5])
{
	switch (c) {
	case '\\':
		return "\\\\";
	case '\n':
		return "\\n";
	case '\t':
		return "\\t";
	case '\r':
		return "\\r";
	}
	std::snprintf(buf, sizeof buf, "\\%03o", c);
	return buf;
}

// The length of the character at the start of s where it may be written as
// it is: well-formed UTF-8 that is no control character (C0, DEL or C1) and
// no backslash; else 0, and its first byte is escaped. A terminal takes a
// C1 control, or a lone byte such as 0x9b, as the start of a command.
std::size_t plain_length(std::string_view s)
{
	const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
	const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
	const unsigned c = b(0);
	if (c < 0x80)
		return c >= 0x20 && c != 0x7f && c != '\\' ? 1 : 0;
	if (c >= 0xc2 && c <= 0xdf && tail(1))
		return c == 0xc2 && b(1) < 0xa0 ? 0 : 2; // U+0080..U+009F: C1
	if (c >= 0xe0 && c <= 0xef && tail(1) && tail(2)) {
		if ((c == 0xe0 && b(1) < 0xa0) || (c == 0xed && b(1) >= 0xa0)) // overlong, surrogate
			return 0;
		return 3;
	}
	if (c >= 0xf0 && c <= 0xf4 && tail(1) && tail(2) && tail(3)) {
		if ((c == 0xf0 && b(1) < 0x90) || (c == 0xf4 && b(1) >= 0x90)) // overlong, too high
			return 0;
		return 4;
	}
	return 0;
}

// Gives put each piece of text as it is to be written.
template <typename Put> void escape_pieces(std::string_view text, Put put)
{
	char buf[5];
	while (!text.empty()) {
		std::size_t n = plain_length(text);
		if (n == 0) {
			put(std::string_view(escape_of(static_cast<unsigned char>(text[0]), buf)));
			n = 1;
		} else {
			put(text.substr(0, n));
		}
		text.remove_prefix(n);
	}
}

std::string formatted(const char *fmt, std::va_list args)
{
	if (fmt == nullptr)
		return {};
	std::va_list copy;
	va_copy(copy, args);
	int n = std::vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n <= 0)
		return {};
	std::string text(static_cast<std::size_t>(n), '\0');
	va_copy(copy, args);
	std::vsnprintf(text.data(), text.size() + 1, fmt, copy);
	va_end(copy);
	return text;
}

} // namespace

void append_escaped(std::string &out, std::string_view text)
{
	escape_pieces(text, [&](std::string_view piece) { out += piece; });
}

// The line goes out in one write, so that reports of concurrent writers do
// not interleave; it is never cut short, however long the message.
void Reporter::report(int code, const char *fmt, std::va_list args) const noexcept
{
	std::FILE *stream = stream_ != nullptr ? stream_ : stderr;
	const char *text = vesk_strerror(code);
	try {
		std::string line;
		if (prefix_ != nullptr) {
			line += prefix_;
			line += ": ";
		}
		append_escaped(line, formatted(fmt, args));
		line += ": ";
		line += text;
		if (code == code_ && !detail_.empty()) {
			line += " (";
			append_escaped(line, detail_);
			line += ')';
		}
		line += '\n';
		std::fwrite(line.data(), 1, line.size(), stream);
	} catch (...) {
		// No memory for the line: what of the message fits a buffer on the
		// stack, escaped as ever, and no detail.
		char message[512] = "";
		if (fmt != nullptr) {
			std::va_list copy;
			va_copy(copy, args);
			std::vsnprintf(message, sizeof message, fmt, copy);
			va_end(copy);
		}
		if (prefix_ != nullptr)
			std::fprintf(stream, "%s: ", prefix_);
		escape_pieces(message, [&](std::string_view piece) {
			std::fwrite(piece.data(), 1, piece.size(), stream);
		});
		std::fprintf(stream, ": %s\n", text);
	}
}

} // namespace vesk
