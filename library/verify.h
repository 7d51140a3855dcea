// What vesk_inspect says of a database file, read with the upgrade's own
// code: no lock taken, nothing written.
#ifndef VESK_VERIFY_H
#define VESK_VERIFY_H

#include <string>

#include "format/meta.h"

namespace vesk {

struct Verdict {
	Meta meta;
	// Whether the records with equal keys are in sorted order: what the
	// flag of formats 2 and 3 records; for format 1, found out by a full
	// check, else unknown.
	enum class Dups { unknown, sorted, unsorted } dups = Dups::unknown;
};

// Without full, exactly the checks the upgrade makes (without
// VESK_UPGRADE_SORTED_DUPS), so the code is the one the upgrade would give:
// a format 1 file is read whole as its rewrite reads it, formats 2 and 3 by
// their meta page.  With full, every page of every format is checked as the
// format says, duplicates included where the flag says sorted, and a format
// 1 file's duplicates are looked at.
int verify_file(const std::string &path, bool full, Verdict &out);

} // namespace vesk

#endif
