#include <cstdio>
#include <cstring>

#include "api/boundary.h"

namespace {

const char *library_text(int code)
{
	switch (code) {
	case 0:
		return "success";
	case VESK_NOT_DATABASE:
		return "not a vesk database file";
	case VESK_CORRUPT:
		return "database file is corrupt";
	case VESK_NEWER_FORMAT:
		return "database file was written by a newer library version";
	case VESK_DUPS_UNSORTED:
		return "duplicate records are not in sorted order";
	case VESK_LOCKED:
		return "database file is in use by another process";
	case VESK_ENV_FAILED:
		return "environment was marked failed by a crashed process";
	case VESK_CHANGED:
		return "database file changed during the upgrade";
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
