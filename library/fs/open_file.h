// Finding and opening the file that a name refers to, in the order that
// decides the code of a bad name, without ever blocking on it.
#ifndef VESK_FS_OPEN_FILE_H
#define VESK_FS_OPEN_FILE_H

#include <sys/stat.h>

#include <string>

#include "fs/fd.h"
#include "fs/lease.h"
#include "fs/live_runs.h"
#include "fs/resolve.h"

namespace vesk {

struct OpenedFile {
	// Its lock, told to this process's other runs: declared before fd, so
	// that it goes after the lock does.
	HeldFile held;
	Fd fd;		  // read-only; locked when asked for
	bool locked = false;
	struct stat st{}; // of fd
	Fd dir;		  // the directory the file really is in (after links)
	struct stat dir_st{};
	std::string base; // its name there
	// Its times cannot show a write made meanwhile (times_cannot_tell()),
	// or its change time an attribute given (wait_out_tick()).
	bool times_cannot_tell = false;
	bool change_cannot_tell = false;
	Lease lease; // after fd, so that it goes first
};

// What open_file() holds the file by: the lock of other upgrades, and the
// lease that tells of every writer; and whether it waits for the clock to
// pass a fresh file's times (wait_out_tick()), so that they can tell.
constexpr unsigned HOLD_LOCK = 1, HOLD_LEASE = 2, WAIT_OUT_TICK = 4;

// Opens the regular file that name names (a directory is EISDIR, anything
// else VESK_NOT_DATABASE), following only the symbolic links that resolve()
// trusts.  With HOLD_LOCK in hold, takes an exclusive non-blocking flock and
// makes sure name still names the locked file, starting over when it does
// not; with HOLD_LEASE, then a read lease where the kernel gives one; with
// WAIT_OUT_TICK, then waits out a fresh file's tick, st and the two
// cannot_tell taken again after it.  The
// directory is held open, so that whatever is made beside the file lands
// beside it even when a name on the way to it changes later.  detail says
// what failed, and on what; keep_atime leaves the file's access time as it
// was where the caller may.
int open_file(const Name &name, unsigned hold, OpenedFile &out, std::string &detail,
	      bool keep_atime = false);

} // namespace vesk

#endif
