/*
 * Finds a code's text among the library's own, then the system's.
 */
#include <cstdio>
#include <cstring>

#include "api/boundary.h"
#include "api/error_text.h"

namespace {

// One per thread; a later call may overwrite the text returned.
thread_local char buffer[64];

} // namespace

extern "C" const char *vesk_strerror(int code)
{
	if (const char *text = vesk::library_text(code))
		return text;
	if (code > 0)
		return strerror_r(code, buffer, sizeof buffer);
	std::snprintf(buffer, sizeof buffer, "unknown error code %d", code);
	return buffer;
}
