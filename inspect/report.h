// What vesk_inspect and vesk_upgrade_tree say of a database file alike: the
// words for its duplicates, the name of a code, and the fields of the JSON
// object that describes it.
#ifndef VESK_INSPECT_REPORT_H
#define VESK_INSPECT_REPORT_H

#include <string>

#include "vesk.h"

// "sorted", "unsorted" or "unknown".
const char *dups_word(int dups);

// A code's name, as a script would test it: VESK_CORRUPT, ENOENT.
std::string code_name(int code);

// The fields of what the meta page says, each after ", ": "format",
// "page_size", "pages", "records", "duplicates" and "needs_upgrade".  Empty
// where info.format is 0 (the meta page was never read).
std::string json_info_fields(const vesk_file_info &info);

// ", \"error\": TEXT, \"code\": NAME" and, where detail is not empty,
// ", \"detail\": DETAIL".
std::string json_error_fields(int code, const std::string &detail);

#endif
