#include "api/report.h"

#include <cstring>

#include "api/boundary.h"

namespace vesk {

namespace {

// The backslash escape of c where it is a control character or a
// backslash, else null.
const char *escape_of(unsigned char c, char (&buf)[5])
{
	if (c == '\\')
		return "\\\\";
	if (c >= 0x20 && c != 0x7f)
		return nullptr;
	switch (c) {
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
	char buf[5];
	for (char c : text) {
		if (const char *escape = escape_of(static_cast<unsigned char>(c), buf))
			out += escape;
		else
			out += c;
	}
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
		// stack, escaped a byte at a time, and no detail.
		char message[512] = "";
		if (fmt != nullptr) {
			std::va_list copy;
			va_copy(copy, args);
			std::vsnprintf(message, sizeof message, fmt, copy);
			va_end(copy);
		}
		if (prefix_ != nullptr)
			std::fprintf(stream, "%s: ", prefix_);
		char buf[5];
		for (const char *p = message; *p != '\0'; p++) {
			if (const char *escape = escape_of(static_cast<unsigned char>(*p), buf))
				std::fputs(escape, stream);
			else
				std::fputc(*p, stream);
		}
		std::fprintf(stream, ": %s\n", text);
	}
}

} // namespace vesk
