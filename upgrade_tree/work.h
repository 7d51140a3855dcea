// One file's part of a run: its upgrade, or with -n its plan, through a
// database handle of the thread's own, and what came of it.
#ifndef VESK_UPGRADE_TREE_WORK_H
#define VESK_UPGRADE_TREE_WORK_H

#include <cstdint>
#include <string>
#include <vector>

#include "leftovers.h"
#include "vesk.h"
#include "walk.h"

enum class Outcome { upgraded, current, refused, skipped };

// "upgraded", "current", "refused", "skipped": the first word of a file's
// line, and its JSON outcome.
const char *outcome_word(Outcome outcome);

// --sorted: whether format 1 files are upgraded with sorted duplicates.
// automatic: where they are, plainly elsewhere.
enum class Sorted { automatic, yes, no };

// What became of a file (with -n, what would).
struct Done {
	Outcome outcome = Outcome::skipped;
	vesk_file_info info{};  // the file as it is now; format 0 where unread
	int from_format = 0;    // upgraded: the format it had, 0 where unknown
	bool sorted = false;    // upgraded: it records its duplicates as sorted
	int code = 0;           // refused
	std::string detail;     // refused: what the library or the walk was doing
	std::string reason;     // skipped
	bool stopped = false;   // skipped: not begun, since the run is stopping
	std::vector<Leftover> leftovers; // beside it once its work is done (or planned)
};

// Upgrades the file, or with plan says what its upgrade would do and
// changes nothing; also holds the flags the upgrade is given besides the
// sorted one (VESK_UPGRADE_DROP_HIDDEN).  With verify, every page is
// checked first, and a file that fails is refused as it is.
Done work_on(vesk_db *db, const Found &file, bool plan, Sorted sorted, std::uint32_t also,
	     bool verify);

// A file that is not begun, since the run is stopping: skipped for reason.
Done not_begun(const std::string &reason);

// What the walk said of what it could not walk or passed over.
Done from_walk(const Found &found);

#endif
