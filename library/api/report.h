// What both handles report through: one line, PREFIX: MESSAGE: TEXT, and
// (DETAIL) where the code is the handle's last call's and it said what it
// was doing, to the handle's stream.
#ifndef VESK_API_REPORT_H
#define VESK_API_REPORT_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

class Reporter {
public:
	// null: standard error.
	void set_stream(std::FILE *stream) { stream_ = stream; }
	// Kept, not copied; null: no prefix.
	void set_prefix(const char *prefix) { prefix_ = prefix; }

	// The outcome of the handle's last call that could fail.
	void note(int code, std::string detail) noexcept
	{
		code_ = code;
		detail_ = std::move(detail);
	}

	void report(int code, const char *fmt, std::va_list args) const noexcept;

	// The last call's detail, unescaped; null where it has none.
	const char *detail() const { return detail_.empty() ? nullptr : detail_.c_str(); }

private:
	std::FILE *stream_ = nullptr;
	const char *prefix_ = nullptr;
	int code_ = 0;
	std::string detail_;
};

// Appends text with its control characters (bytes below 0x20, 0x7f, and
// U+0080..U+009F) and each byte that is no part of a UTF-8 character as
// backslash escapes, octal a byte at a time but for \n, \t and \r, and a
// backslash as two, so that no text can forge a line or drive a terminal
// and a written \n always stands for a line break.
void append_escaped(std::string &out, std::string_view text);

} // namespace vesk

#endif
