#include <cstdio>
#include <cstring>

#include "api/boundary.h"

namespace {

const char *library_text(int code)
{
	switch (code) {
	case 0:
		return "success";
#define VESK_TEXT(name, text) \
	case name:            \
		return text;
		VESK_ERROR_CODES(VESK_TEXT)
#undef VESK_TEXT
	}
	return nullptr;
}

thread_local char buffer[64];

} // namespace

extern "C" const char *vesk_strerror(int code)
{
	if (const char *text = library_text(code))
		return text;
	if (code > 0)
		return strerror_r(code, buffer, sizeof buffer);
	std::snprintf(buffer, sizeof buffer, "unknown error code %d", code);
	return buffer;
}
