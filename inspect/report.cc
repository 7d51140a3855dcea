/*
 * Puts a file's facts and an error code into words and into pieces of a JSON object. The pieces
 * start with a comma, so the caller must have written a field before them, and closes the object
 * itself.
 */
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "names.h"

const char *dups_word(int dups)
{
	switch (dups) {
	case VESK_DUPS_SORTED:
		return "sorted";
	case VESK_DUPS_NOT_SORTED:
		return "unsorted";
	default:
		return "unknown";
	}
}

std::string code_name(int code)
{
	switch (code) {
#define VESK_NAME(name, text) \
	case name:            \
		return #name;
		VESK_ERROR_CODES(VESK_NAME)
#undef VESK_NAME
	}
	// strerrorname_np() gives null for a number it does not know; the name is then the number in
	// decimal, as for an unlisted negative code.
	if (const char *name = code > 0 ? strerrorname_np(code) : nullptr)
		return name;
	return std::to_string(code);
}

std::string json_info_fields(const vesk_file_info &info)
{
	if (info.format == 0)
		return "";
	// The widest values come to 162 characters, so none is cut off.
	char fields[256];
	std::snprintf(fields, sizeof fields,
		      ", \"format\": %d, \"page_size\": %" PRIu32 ", \"pages\": %" PRIu64
		      ", \"records\": %" PRIu64 ", \"duplicates\": \"%s\", \"needs_upgrade\": %s",
		      info.format, info.page_size, info.pages, info.records, dups_word(info.dups),
		      info.format == VESK_CURRENT_FORMAT ? "false" : "true");
	return fields;
}

std::string json_error_fields(int code, const std::string &detail)
{
	std::string fields = ", \"error\": " + json_string(vesk_strerror(code)) +
			     ", \"code\": " + json_string(code_name(code));
	if (!detail.empty())
		fields += ", \"detail\": " + json_string(detail);
	return fields;
}
