#include "fs/temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fs/sys.h"
#include "vesk.h"

namespace vesk {
namespace {

// Names taken by a crashed run or a concurrent one are passed over, but not
// forever.
constexpr int MAX_NAME_TRIES = 100;
constexpr const char *SHORT_PREFIX = ".vesk-upgrade.";

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Has the file open on fd changed since st was taken?  The change time
// counts only where with_ctime: an exchange sets it.
int changed_since(int fd, const struct stat &st, bool with_ctime, bool &changed)
{
	struct stat now;
	if (int code = sys::fstat(fd, now))
		return code;
	changed = now.st_size != st.st_size || !same_time(now.st_mtim, st.st_mtim) ||
		  (with_ctime && !same_time(now.st_ctim, st.st_ctim));
	return 0;
}

// Where an exchange cannot be made, a rename is.
bool cannot_exchange(int code)
{
	return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
}

} // namespace

int TempFile::create(std::string &why)
{
	static const char letters[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	if (int code = read_inode_flags(original_.fd.get(), wanted_))
		return code;
	if (int code = refuse_unreplaceable(wanted_, why))
		return code;
	const int dir = original_.dir.get();
	std::string prefix = "." + original_.base + ".vesk-upgrade.";
	for (int i = 0; i < MAX_NAME_TRIES; i++) {
		std::uint8_t bytes[6];
		if (int code = sys::random(bytes, sizeof bytes))
			return code;
		std::string name = prefix;
		for (std::uint8_t b : bytes)
			name += letters[b % (sizeof letters - 1)];
		int code = sys::open(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600,
				     fd_);
		if (code == ENAMETOOLONG && prefix != SHORT_PREFIX) {
			prefix = SHORT_PREFIX;
			continue;
		}
		if (code == EEXIST)
			continue;
		if (code)
			return code;
		name_ = std::move(name);
		named_ = true;
		if ((code = read_inode_flags(fd_.get(), flags_)))
			return code;
		return carry_flags(fd_.get(), wanted_, flags_, Phase::before_write, why);
	}
	return EEXIST;
}

int TempFile::replace(std::string &why)
{
	const struct stat &st = original_.st;
	const int fd = fd_.get();
	// Owner and group first, since a change of owner clears file
	// capabilities and the set-ID bits.  Where the process may not set
	// them, the upgrade fails: the file is never handed to someone else.
	if (int code = sys::fchown(fd, st.st_uid, st.st_gid))
		return code;
	if (int code = sys::copy_xattrs(original_.fd.get(), fd))
		return code;
	if (int code = sys::copy_acl(original_.fd.get(), fd))
		return code;
	// The group bits of a file with an ACL are its mask, which the ACL
	// just set to the same value.
	if (int code = sys::fchmod(fd, st.st_mode & 07777))
		return code;
	if (int code = carry_flags(fd, wanted_, flags_, Phase::after_write, why))
		return code;
	// The kernel drops a set-group-ID bit without a word where the process
	// may not set it, and some file systems take a chown and keep nothing.
	struct stat now;
	if (int code = sys::fstat(fd, now))
		return code;
	if (now.st_uid != st.st_uid || now.st_gid != st.st_gid ||
	    (now.st_mode & 07777) != (st.st_mode & 07777))
		return EPERM;
	// Attributes included: fsync writes the inode too.
	if (int code = sys::fsync(fd))
		return code;
	return swap(why);
}

int TempFile::swap(std::string &why)
{
	const struct stat &st = original_.st;
	const int dir = original_.dir.get();
	// A writer that takes no lock (or any writer, with locking off) must
	// not lose its change to the swap.
	bool changed;
	if (int code = changed_since(original_.fd.get(), st, true, changed))
		return code;
	if (changed)
		return VESK_CHANGED;
	int code = sys::exchange(dir, name_.c_str(), dir, original_.base.c_str());
	if (code == 0) {
		// The original is under the temporary name now, where a write made
		// just before the exchange still shows.  What cannot be looked at
		// is taken as changed.
		code = changed_since(original_.fd.get(), st, false, changed);
		if (code != 0 || changed) {
			const int why_back = code != 0 ? code : VESK_CHANGED;
			if ((code = sys::exchange(dir, name_.c_str(), dir, original_.base.c_str()))) {
				// The changed original must not be removed with the
				// new file: both stay, and the report says where.
				named_ = false;
				why = "the changed original is now " + name_ + " and the new file " +
				      original_.base + ": they could not be exchanged back";
				return code;
			}
			return why_back;
		}
		if ((code = sys::unlink(dir, name_.c_str()))) {
			named_ = false;
			why = "the new file is in place, but the original, " + name_ +
			      ", could not be removed: " + std::strerror(code);
			return code;
		}
	} else if (cannot_exchange(code)) {
		if ((code = sys::rename(dir, name_.c_str(), dir, original_.base.c_str())))
			return code;
	} else {
		return code;
	}
	named_ = false;
	// The file is in its place now; a failed flush is still reported, since
	// the swap may not survive a crash.
	return sys::fsync(dir);
}

void TempFile::discard(std::string &why)
{
	if (!named_)
		return;
	named_ = false;
	if (int code = sys::unlink(original_.dir.get(), name_.c_str()))
		why += (why.empty() ? "and " : ", and ") + name_ + " could not be removed: " +
		       std::strerror(code);
}

TempFile::~TempFile()
{
	if (named_)
		sys::unlink(original_.dir.get(), name_.c_str());
}

} // namespace vesk
