#include "fs/temp_file.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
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

std::string octal(mode_t mode)
{
	char text[8];
	std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
	return text;
}

// "1001 (staff)", or the number alone where the system has no name for it.
std::string user_name(uid_t uid)
{
	passwd entry, *found = nullptr;
	char buf[4096];
	::getpwuid_r(uid, &entry, buf, sizeof buf, &found);
	return std::to_string(uid) + (found ? " (" + std::string(found->pw_name) + ")" : "");
}

std::string group_name(gid_t gid)
{
	group entry, *found = nullptr;
	char buf[4096];
	::getgrgid_r(gid, &entry, buf, sizeof buf, &found);
	return std::to_string(gid) + (found ? " (" + std::string(found->gr_name) + ")" : "");
}

} // namespace

int TempFile::create(std::string &why)
{
	static const char letters[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	if (int code = read_inode_flags(original_.fd.get(), wanted_)) {
		why = "reading the flags of " + original_.base;
		return code;
	}
	if (int code = refuse_unreplaceable(wanted_, why))
		return code;
	const int dir = original_.dir.get();
	std::string prefix = "." + original_.base + ".vesk-upgrade.";
	int code = EEXIST;
	for (int i = 0; i < MAX_NAME_TRIES && code == EEXIST; i++) {
		std::uint8_t bytes[6];
		if ((code = sys::random(bytes, sizeof bytes))) {
			why = "drawing the new file's name";
			return code;
		}
		std::string name = prefix;
		for (std::uint8_t b : bytes)
			name += letters[b % (sizeof letters - 1)];
		code = sys::open(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd_);
		if (code == ENAMETOOLONG && prefix != SHORT_PREFIX) {
			prefix = SHORT_PREFIX;
			code = EEXIST;
		} else if (code == 0) {
			name_ = std::move(name);
		}
	}
	if (code) {
		why = "creating the new file in " + sys::path_of(dir);
		return code;
	}
	named_ = true;
	if ((code = read_inode_flags(fd_.get(), flags_))) {
		why = "reading the flags of the new file " + name_;
		return code;
	}
	return carry_flags(fd_.get(), wanted_, flags_, Phase::before_write, why);
}

int TempFile::carry(std::string &why)
{
	const struct stat &st = original_.st;
	const int fd = fd_.get();
	// Owner and group first, since a change of owner clears file
	// capabilities and the set-ID bits.  Where the process may not set
	// them, the upgrade fails: the file is never handed to someone else.
	if (int code = sys::fchown(fd, st.st_uid, st.st_gid)) {
		why = st.st_uid != ::geteuid()
			      ? "giving the new file owner " + user_name(st.st_uid)
			      : "giving the new file group " + group_name(st.st_gid);
		return code;
	}
	std::string failed;
	if (int code = sys::copy_xattrs(original_.fd.get(), fd, failed)) {
		why = failed.empty() ? "giving the new file the original's extended attributes"
				     : "setting " + failed + " on the new file";
		return code;
	}
	if (int code = sys::copy_acl(original_.fd.get(), fd)) {
		why = "giving the new file the original's access ACL";
		return code;
	}
	// The group bits of a file with an ACL are its mask, which the ACL
	// just set to the same value.
	if (int code = sys::fchmod(fd, st.st_mode & 07777)) {
		why = "giving the new file the mode " + octal(st.st_mode & 07777);
		return code;
	}
	if (int code = carry_flags(fd, wanted_, flags_, Phase::after_write, why))
		return code;
	// The kernel drops a set-group-ID bit without a word where the process
	// may not set it, and some file systems take a chown and keep nothing.
	struct stat now;
	if (int code = sys::fstat(fd, now)) {
		why = "looking at the new file";
		return code;
	}
	if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
		why = "the file system did not keep the new file's owner " + user_name(st.st_uid) +
		      " and group " + group_name(st.st_gid);
		return EPERM;
	}
	if ((now.st_mode & 07777) != (st.st_mode & 07777)) {
		why = "the new file did not keep the mode " + octal(st.st_mode & 07777) +
		      " (a set-group-ID bit needs a group of the caller's)";
		return EPERM;
	}
	return 0;
}

int TempFile::replace(std::string &why)
{
	if (int code = carry(why))
		return code;
	// Attributes included: fsync writes the inode too.
	if (int code = sys::fsync(fd_.get())) {
		why = "flushing the new file " + name_ + " to disk";
		return code;
	}
	return swap(why);
}

int TempFile::swap(std::string &why)
{
	const struct stat &st = original_.st;
	const int dir = original_.dir.get();
	const char *base = original_.base.c_str();
	// A writer that takes no lock (or any writer, with locking off) must
	// not lose its change to the swap.
	bool changed;
	int code = changed_since(original_.fd.get(), st, true, changed);
	if (code == 0 && changed) {
		why = original_.base + " changed in size or time since the upgrade opened it";
		code = VESK_CHANGED;
	}
	if (code != 0) {
		if (why.empty())
			why = "looking at " + original_.base + " again";
		return code;
	}
	code = sys::exchange(dir, name_.c_str(), dir, base);
	if (code == 0) {
		// The original is under the temporary name now, where a write made
		// just before the exchange still shows.  What cannot be looked at
		// is taken as changed.
		code = changed_since(original_.fd.get(), st, false, changed);
		if (code != 0 || changed) {
			const int why_back = code != 0 ? code : VESK_CHANGED;
			why = code != 0 ? "looking at " + original_.base + " again after the exchange"
					: original_.base + " was written to just before the exchange";
			if ((code = sys::exchange(dir, name_.c_str(), dir, base))) {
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
		if ((code = sys::rename(dir, name_.c_str(), dir, base))) {
			why = "renaming the new file over " + original_.base + " in " + sys::path_of(dir);
			return code;
		}
	} else {
		why = "exchanging the new file with " + original_.base + " in " + sys::path_of(dir);
		return code;
	}
	named_ = false;
	// The file is in its place now; a failed flush is still reported, since
	// the swap may not survive a crash.
	if ((code = sys::fsync(dir)))
		why = "flushing the directory " + sys::path_of(dir) + ", after the new file took " +
		      original_.base + "'s place";
	return code;
}

int TempFile::discard(std::string &why)
{
	if (!named_)
		return 0;
	named_ = false;
	const int code = sys::unlink(original_.dir.get(), name_.c_str());
	if (code != 0)
		why += (why.empty() ? "and " : ", and ") + name_ + " could not be removed: " +
		       std::strerror(code);
	return code;
}

TempFile::~TempFile()
{
	if (named_)
		sys::unlink(original_.dir.get(), name_.c_str());
}

} // namespace vesk
