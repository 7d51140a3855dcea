#include "work.h"

#include <sys/stat.h>

namespace {

std::string detail_of(const vesk_db *db)
{
	const char *detail = vesk_db_detail(db);
	return detail != nullptr ? detail : "";
}

Done refused(int code, std::string detail)
{
	Done d;
	d.outcome = Outcome::refused;
	d.code = code;
	d.detail = std::move(detail);
	return d;
}

// What the check of the upgrade says, with the sorted flag as the run would
// use it: tried first where auto, and where the duplicates are not sorted,
// checked once more without, as the run upgrades them.
Done plan(vesk_db *db, const Found &file, Sorted sorted, std::uint32_t also)
{
	Done d;
	std::uint32_t flags = VESK_CHECK_UPGRADE | also;
	if (sorted != Sorted::no)
		flags |= VESK_UPGRADE_SORTED_DUPS;
	int code = vesk_db_check(db, file.path.c_str(), flags, &d.info);
	if (code == VESK_DUPS_UNSORTED && sorted == Sorted::automatic) {
		flags = VESK_CHECK_UPGRADE | also;
		d.info = {};
		code = vesk_db_check(db, file.path.c_str(), flags, &d.info);
	}
	if (code != 0) {
		vesk_file_info info = d.info;
		d = refused(code, detail_of(db));
		d.info = info;
		return d;
	}
	if (d.info.format == VESK_CURRENT_FORMAT) {
		d.outcome = Outcome::current;
		return d;
	}
	d.outcome = Outcome::upgraded;
	d.from_format = d.info.format;
	// Formats 2 and 3 keep what they record, whatever the flag.
	d.sorted = d.info.format == 1 ? (flags & VESK_UPGRADE_SORTED_DUPS) != 0
				      : d.info.dups == VESK_DUPS_SORTED;
	return d;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
	       a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The upgrade itself: where auto, with sorted duplicates first, and plainly
// where they are not sorted, so that a file whose duplicates are sorted is
// read once.  A current file is the one the upgrade left as it was.
Done upgrade(vesk_db *db, const Found &file, Sorted sorted, std::uint32_t also)
{
	struct stat before, after;
	const bool known = ::stat(file.full.c_str(), &before) == 0;
	int code = vesk_db_upgrade(db, file.path.c_str(),
				   (sorted == Sorted::no ? 0 : VESK_UPGRADE_SORTED_DUPS) | also);
	if (code == VESK_DUPS_UNSORTED && sorted == Sorted::automatic)
		code = vesk_db_upgrade(db, file.path.c_str(), also);
	if (code != 0)
		return refused(code, detail_of(db));
	Done d;
	// The file is in the current format now: the check reads its meta page
	// alone.
	if (vesk_db_check(db, file.path.c_str(), 0, &d.info) != 0)
		d.info = {};
	const bool untouched = known && ::stat(file.full.c_str(), &after) == 0
				       ? same_file(before, after)
				       : file.format == VESK_CURRENT_FORMAT;
	if (untouched) {
		d.outcome = Outcome::current;
		return d;
	}
	d.outcome = Outcome::upgraded;
	d.from_format = file.format;
	d.sorted = d.info.dups == VESK_DUPS_SORTED;
	return d;
}

} // namespace

const char *outcome_word(Outcome outcome)
{
	switch (outcome) {
	case Outcome::upgraded:
		return "upgraded";
	case Outcome::current:
		return "current";
	case Outcome::refused:
		return "refused";
	case Outcome::skipped:
		break;
	}
	return "skipped";
}

Done work_on(vesk_db *db, const Found &file, bool plan_only, Sorted sorted, std::uint32_t also)
{
	Done d = plan_only ? plan(db, file, sorted, also) : upgrade(db, file, sorted, also);
	// What is left once the upgrade removed what it could.  A folder that
	// cannot be read hides its leftovers from the upgrade too.
	if (file.leftovers)
		leftovers_of(db, file.path.c_str(), file.full, d.leftovers);
	return d;
}

Done not_begun(const std::string &reason)
{
	Done d;
	d.reason = reason;
	return d;
}

Done from_walk(const Found &found)
{
	if (found.kind == Found::Kind::refused)
		return refused(found.code, found.detail);
	return not_begun(found.reason);
}
