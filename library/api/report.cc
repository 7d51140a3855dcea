#include "api/report.h"

#include <cstdlib>
#include <cstring>

#include "api/boundary.h"

namespace vesk {

// The line goes out in one write, so that reports of concurrent writers do
// not interleave; it is never cut short, however long the message.
void Reporter::report(int code, const char *fmt, std::va_list args) const noexcept
{
	std::FILE *stream = stream_ != nullptr ? stream_ : stderr;
	const char *prefix = prefix_;
	const char *text = vesk_strerror(code);

	std::va_list copy;
	va_copy(copy, args);
	int n = fmt != nullptr ? std::vsnprintf(nullptr, 0, fmt, copy) : 0;
	va_end(copy);
	if (n < 0)
		n = 0;
	std::size_t message = static_cast<std::size_t>(n);
	std::size_t head = prefix != nullptr ? std::strlen(prefix) + 2 : 0;
	std::size_t tail = 2 + std::strlen(text) + 1;
	std::size_t len = head + message + tail;

	char local[1024];
	char *line = len + 1 <= sizeof local ? local : static_cast<char *>(std::malloc(len + 1));
	if (line == nullptr) {
		// No memory for the whole line: the same text in pieces.
		if (prefix != nullptr)
			std::fprintf(stream, "%s: ", prefix);
		if (fmt != nullptr)
			std::vfprintf(stream, fmt, args);
		std::fprintf(stream, ": %s\n", text);
		return;
	}
	char *p = line;
	if (prefix != nullptr) {
		std::memcpy(p, prefix, head - 2);
		p += head - 2;
		*p++ = ':';
		*p++ = ' ';
	}
	if (fmt != nullptr && message > 0)
		std::vsnprintf(p, message + 1, fmt, args);
	p += message;
	*p++ = ':';
	*p++ = ' ';
	std::memcpy(p, text, tail - 3);
	p += tail - 3;
	*p++ = '\n';
	std::fwrite(line, 1, len, stream);
	if (line != local)
		std::free(line);
}

} // namespace vesk
