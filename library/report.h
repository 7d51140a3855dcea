// A handle's report: one line, PREFIX: MESSAGE: TEXT.
#ifndef VESK_REPORT_H
#define VESK_REPORT_H

#include <cstdarg>
#include <cstdio>

namespace vesk {

// stream null means standard error, prefix null no prefix.
void write_report(std::FILE *stream, const char *prefix, int code,
		  const char *fmt, std::va_list args) noexcept;

} // namespace vesk

#endif
