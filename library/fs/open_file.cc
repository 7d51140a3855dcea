#include "fs/open_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <cerrno>

#include "fs/content.h"
#include "fs/locks.h"
#include "fs/resolve.h"
#include "fs/sys.h"
#include "vesk.h"

namespace vesk {
namespace {

// Each pass means another process replaced the file under us; give up on a
// name that never holds still rather than loop.
constexpr int MAX_PASSES = 100;

int classify(const struct stat &st)
{
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (!S_ISREG(st.st_mode))
		return VESK_NOT_DATABASE;
	return 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_once(const Name &name, bool lock, bool keep_atime, OpenedFile &out,
	      bool &again, std::string &detail)
{
	Entry entry;
	int code = resolve(name, entry, detail);
	if (code == 0)
		code = classify(entry.st);
	if (code)
		return code;
	// The entry may have become a link or another file since it was looked
	// at; then the name is walked again.  Non-blocking, in case it is a FIFO
	// by now.  Its lock is told to this process's other runs before it is
	// taken, and goes after it: a lock of ours is never taken for another
	// process's.
	HeldFile held;
	Fd fd;
	const int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
	code = EPERM;
	// Only the file's owner may leave its access time alone.
	if (keep_atime)
		code = sys::open(entry.dir.get(), entry.base.c_str(), flags | O_NOATIME, 0, fd);
	if (code == EPERM)
		code = sys::open(entry.dir.get(), entry.base.c_str(), flags, 0, fd);
	if (code == ELOOP) {
		again = true;
		return 0;
	}
	if (code == 0)
		code = sys::fstat(fd.get(), out.st);
	if (code)
		return code;
	struct timespec now;
	if ((code = sys::clock_now(CLOCK_REALTIME, now)))
		return code;
	out.times_cannot_tell = times_cannot_tell(out.st, now);
	if (!same_file(out.st, entry.st)) {
		again = true;
		return 0;
	}

	if (lock) {
		held.hold(out.st);
		code = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
		if (code == EWOULDBLOCK) {
			if (std::string holder = lock_holder(out.st); !holder.empty())
				detail = "locked by " + holder;
			return VESK_LOCKED;
		}
		if (code)
			return code;
		out.locked = true;
		// Another upgrade may have replaced the file before we locked it.
		// Both the caller's name and the directory's own entry must still
		// lead to the locked file: the new file replaces the entry, and
		// must replace the file that the name leads to.  Only a stat
		// follows the name's links now, which opens nothing: the file was
		// reached through links that may be trusted.  Where the name is
		// the entry itself, the one look is both: a link there now is
		// not the locked file.
		struct stat by_name, in_dir;
		code = 0;
		if (!entry.the_name)
			code = sys::stat(name.at, name.path.c_str(), by_name);
		if (code == 0)
			code = sys::stat(entry.dir.get(), entry.base.c_str(), in_dir,
					 AT_SYMLINK_NOFOLLOW);
		if (entry.the_name)
			by_name = in_dir;
		if (code == ENOENT || (code == 0 && !(same_file(by_name, out.st) &&
						      same_file(in_dir, out.st)))) {
			again = true;
			return 0;
		}
		if (code)
			return code;
	}

	// The directory's flush needs a descriptor that is more than a path.
	if ((code = sys::open(entry.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, out.dir)) ||
	    (code = sys::fstat(out.dir.get(), out.dir_st)))
		return code;
	out.base = std::move(entry.base);
	out.fd = std::move(fd);
	if (lock)
		out.held = std::move(held);
	return 0;
}

} // namespace

int open_file(const Name &name, unsigned hold, OpenedFile &out, std::string &detail,
	      bool keep_atime)
{
	for (int pass = 0; pass < MAX_PASSES; pass++) {
		bool again = false;
		int code = open_once(name, (hold & HOLD_LOCK) != 0, keep_atime, out, again, detail);
		// Before a byte is read: a writer holding the file open would
		// write on into a file no name holds once the new one took its
		// place.
		if (code == 0 && !again && (hold & HOLD_LEASE) != 0)
			code = out.lease.take(out.fd.get(), out.st, out.base, detail);
		if (code == 0 && !again && (hold & WAIT_OUT_TICK) != 0)
			code = wait_out_tick(out.fd.get(), out.st, out.times_cannot_tell,
					     out.change_cannot_tell);
		// Where nothing more particular was said, the name is, so that the
		// home it was taken against shows; what a file is, and who holds
		// its lock, the code and its detail say.
		if (code != 0 && code != EISDIR && code != VESK_NOT_DATABASE && code != VESK_LOCKED &&
		    detail.empty())
			detail = "opening " + name.shown();
		if (code != 0 || !again)
			return code;
	}
	detail = name.shown() + " was replaced " + std::to_string(MAX_PASSES) + " times while it was opened";
	return VESK_LOCKED;
}

} // namespace vesk
