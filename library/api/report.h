// What both handles report through: one line, PREFIX: MESSAGE: TEXT, to the
// handle's stream.
#ifndef VESK_API_REPORT_H
#define VESK_API_REPORT_H

#include <cstdarg>
#include <cstdio>

namespace vesk {

class Reporter {
public:
	// null: standard error.
	void set_stream(std::FILE *stream) { stream_ = stream; }
	// Kept, not copied; null: no prefix.
	void set_prefix(const char *prefix) { prefix_ = prefix; }

	void report(int code, const char *fmt, std::va_list args) const noexcept;

private:
	std::FILE *stream_ = nullptr;
	const char *prefix_ = nullptr;
};

} // namespace vesk

#endif
