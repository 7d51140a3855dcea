#include "work.h"

#include <cerrno>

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

// What the check says (of the upgrade with VESK_CHECK_UPGRADE, of every
// page with VESK_CHECK_PAGES), with the sorted flag as the run would use
// it: tried first where auto, and where the duplicates are not sorted,
// checked once more without, as the run upgrades them.
Done check(vesk_db *db, int dir, const Found &file, Sorted sorted, std::uint32_t checks)
{
	Done d;
	std::uint32_t flags = checks;
	if (sorted != Sorted::no)
		flags |= VESK_UPGRADE_SORTED_DUPS;
	const char *name = file.name.c_str();
	int code = vesk_db_check_at(db, dir, name, flags, &d.info);
	if (code == VESK_DUPS_UNSORTED && sorted == Sorted::automatic) {
		flags = checks;
		d.info = {};
		code = vesk_db_check_at(db, dir, name, flags, &d.info);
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

// The upgrade itself: where auto, with sorted duplicates first, and plainly
// where they are not sorted, so that a file whose duplicates are sorted is
// read once.  What it found and left is the library's word: nothing is
// looked up again by a name that may lead elsewhere by now.
Done upgrade(vesk_db *db, int dir, const Found &file, Sorted sorted, std::uint32_t also)
{
	const char *name = file.name.c_str();
	int code = vesk_db_upgrade_at(db, dir, name,
				      (sorted == Sorted::no ? 0 : VESK_UPGRADE_SORTED_DUPS) | also);
	if (code == VESK_DUPS_UNSORTED && sorted == Sorted::automatic)
		code = vesk_db_upgrade_at(db, dir, name, also);
	if (code != 0)
		return refused(code, detail_of(db));
	Done d;
	int from = 0;
	if (vesk_db_upgrade_outcome(db, &from, &d.info) != 0)
		d.info = {};
	if (from == VESK_CURRENT_FORMAT) {
		d.outcome = Outcome::current;
		return d;
	}
	d.outcome = Outcome::upgraded;
	d.from_format = from;
	d.sorted = d.info.dups == VESK_DUPS_SORTED;
	return d;
}

// Every page checked first, with the sorted flag as the upgrade would
// use it; a file that fails is refused as it is.  One whose duplicates
// the check found not sorted is then upgraded plainly at once.
Done verified_upgrade(vesk_db *db, int dir, const Found &file, Sorted sorted, std::uint32_t also)
{
	const Done checked = check(db, dir, file, sorted, VESK_CHECK_PAGES | also);
	if (checked.outcome == Outcome::refused)
		return checked;
	const bool plainly =
		sorted == Sorted::automatic && checked.from_format == 1 && !checked.sorted;
	return upgrade(db, dir, file, plainly ? Sorted::no : sorted, also);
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

// In the folder the walk found the file in, held or opened again: one
// that is not that folder any more is refused, never followed elsewhere.
Done work_on(vesk_db *db, const Found &file, bool plan_only, Sorted sorted, std::uint32_t also,
	     bool verify)
{
	Folders &folders = held_folders();
	const int dir = folders.open(*file.folder);
	Done d;
	if (dir < 0) {
		d = refused(errno, "opening its folder again");
	} else {
		const std::uint32_t pages = verify ? VESK_CHECK_PAGES : 0;
		if (plan_only)
			d = check(db, dir, file, sorted, VESK_CHECK_UPGRADE | pages | also);
		else if (verify)
			d = verified_upgrade(db, dir, file, sorted, also);
		else
			d = upgrade(db, dir, file, sorted, also);
		// What is left once the upgrade removed what it could.  A folder
		// that cannot be read hides its leftovers from the upgrade too.
		if (file.leftovers)
			leftovers_at(db, dir, file.name.c_str(), d.leftovers);
	}
	folders.done(*file.folder);
	return d;
}

Done not_begun(const std::string &reason)
{
	Done d;
	d.reason = reason;
	d.stopped = true;
	return d;
}

Done from_walk(const Found &found)
{
	if (found.kind == Found::Kind::refused)
		return refused(found.code, found.detail);
	Done d;
	d.reason = found.reason;
	d.stopped = found.stopped;
	return d;
}
