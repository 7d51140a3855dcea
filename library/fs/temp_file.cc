#include "fs/temp_file.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fs/mount_ways.h"
#include "fs/mounts.h"
#include "fs/sys.h"
#include "vesk.h"

namespace vesk {
namespace {

// Names taken by a crashed run or a concurrent one are passed over, but not
// forever.
constexpr int MAX_NAME_TRIES = 100;

constexpr const char *PUT_BACK = "; it is back in its place";

bool same_time(const struct timespec &a, const struct timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name beginning with prefix that nothing holds yet is drawn at random.
int draw_name(const std::string &prefix, std::string &name)
{
	static const char letters[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	std::uint8_t bytes[NAME_SUFFIX];
	if (int code = sys::random(bytes, sizeof bytes))
		return code;
	name = prefix;
	for (std::uint8_t b : bytes)
		name += letters[b % (sizeof letters - 1)];
	return 0;
}

// Removes name from dir where it still holds the file fd is of, looked at
// by name just before: a file moved away from the name, and one that took
// its place, are not ours to remove.  0 where it is removed or nothing of
// ours is left anywhere (another removed it), EEXIST where ours lives on
// elsewhere or another file is at the name, else the code of the look or
// the removal.
int remove_own(int dir, const std::string &name, int fd)
{
	struct stat mine, there;
	if (int code = sys::fstat(fd, mine))
		return code;
	int code = sys::stat(dir, name.c_str(), there, AT_SYMLINK_NOFOLLOW);
	if (code == 0 && same_file(mine, there))
		return sys::unlink(dir, name.c_str());
	if (code != 0 && code != ENOENT)
		return code;
	return mine.st_nlink == 0 ? 0 : EEXIST;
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

std::string TempFile::copy_up_short() const
{
	return "the swap copies " + original_.base + " up whole before it replaces it, which needs " +
	       std::to_string(original_.st.st_size) + " bytes more than are free";
}

std::string long_prefix(const std::string &base, const char *tag)
{
	return "." + base + "." + tag + ".";
}

std::string short_prefix(const char *tag)
{
	return std::string(".") + tag + ".";
}

// What cannot be replaced, or not with everything it carries, is refused
// before anything is made for it.
int TempFile::refuse_unusable(std::string &detail)
{
	const int fd = original_.fd.get(), dir = original_.dir.get();
	if (int code = read_inode_flags(fd, wanted_)) {
		detail = "reading the flags of " + original_.base;
		return code;
	}
	if (int code = refuse_unreplaceable(wanted_, detail))
		return code;
	// A file mounted over the name (a bind mount, as containers have) stays
	// where it is whatever is done to the directory.
	std::uint64_t file_mount = 0, dir_mount = 0;
	int code = sys::mount_id(fd, file_mount);
	if (code == 0)
		code = sys::mount_id(dir, dir_mount);
	if (code == 0 && file_mount != dir_mount) {
		detail = original_.base + " is a mount point: the file mounted there cannot be replaced";
		return EBUSY;
	}
	if (code != 0 && !sys::refused(Call::mount_id, code)) {
		detail = "looking up the mount of " + original_.base;
		return code;
	}
	// The kernel's overlay copies an original in a lower layer up whole
	// for an exchange or a link, to remove it at once, and not for a
	// rename: there the swap is the rename after the checks, while a file
	// already in the upper layer takes the exchange.  Through FUSE a rename
	// copies it up as well (and an exchange leaves a whiteout behind): the
	// rename is taken, and the copy's room counted.
	struct statfs fs;
	Mount mount;
	if ((code = sys::fstatfs(dir, fs))) {
		detail = "looking at the file system of " + sys::path_of(dir);
		return code;
	}
	mount_ = {dir_mount, original_.dir_st.st_dev, static_cast<long>(fs.f_type)};
	fuse_ = fs.f_type == FUSE_SUPER_MAGIC;
	swap_copies_up_ = fuse_ && mount_of(dir, mount) == 0 && copies_up(mount);
	rename_only_ = swap_copies_up_ ||
		       (fs.f_type == OVERLAYFS_SUPER_MAGIC &&
			!(mount_of(dir, mount) == 0 &&
			  in_upper_layer(mount, dir, original_.base, original_.st)));
	if ((code = read_xattrs(fd, fuse_, xattrs_))) {
		detail = "reading the extended attributes of " + original_.base;
		return code;
	}
	if (!xattrs_.listed && !drop_hidden_ &&
	    (mount_of(fd, mount) != 0 || !holds_no_attributes(mount))) {
		detail = "the file system of " + sys::path_of(dir) +
		      (mount.type.empty() ? "" : " (" + mount.type + ")") +
		      " does not show the extended attributes, ACL and flags " + original_.base +
		      " may carry, which the new file would lose";
		return EOPNOTSUPP;
	}
	return 0;
}

// Created and locked, then made sure to be ours still: a run that finds
// leftovers removes only what nobody holds.
int TempFile::make(std::string &detail)
{
	const int dir = original_.dir.get();
	std::string prefix = long_prefix(original_.base, tag_);
	int code = EEXIST;
	for (int i = 0; i < MAX_NAME_TRIES && code == EEXIST; i++) {
		std::string name;
		if ((code = draw_name(prefix, name))) {
			detail = "drawing the new file's name";
			return code;
		}
		Fd fd;
		code = sys::open(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd);
		if (code == ENAMETOOLONG && prefix != short_prefix(tag_)) {
			prefix = short_prefix(tag_);
			code = EEXIST;
		}
		if (code)
			continue;
		// Where the file system has no locks, nothing tells a live file
		// from a leftover but its content.
		struct stat mine, there;
		int locked = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
		const bool lockless = sys::refused(Call::flock, locked);
		if (lockless)
			locked = 0;
		code = sys::fstat(fd.get(), mine);
		if (code == 0)
			code = sys::stat(dir, name.c_str(), there, AT_SYMLINK_NOFOLLOW);
		if (code == 0 && locked == 0 && same_file(mine, there)) {
			name_ = std::move(name);
			fd_ = std::move(fd);
			dev_ = mine.st_dev;
			ino_ = mine.st_ino;
			named_ = true;
			own_.hold(original_.dir_st, name_, mine);
			if (!lockless)
				held_.hold(mine);
			return 0;
		}
		// Taken for a leftover by another run meanwhile (it holds the
		// lock, or has removed the file): ours to remove, if it is still
		// there, and another name to draw.  Moved away from its name, it
		// is not ours any more, and wherever it went it is given nothing.
		const int removal = remove_own(dir, name, fd.get());
		if (removal == EEXIST) {
			left_a_name_ = true;
			detail = not_ours(name);
			return EEXIST;
		}
		// What could not be removed is named.
		std::string left;
		if (removal != 0) {
			left_a_name_ = true;
			left = ", which could not be removed: " + std::string(std::strerror(removal));
		}
		if (locked != 0 && locked != EWOULDBLOCK) {
			detail = "locking the new file " + name + left;
			return locked;
		}
		if (code != 0 && code != ENOENT) {
			detail = "looking at the new file " + name + left;
			return code;
		}
		if (removal != 0) {
			detail = "removing the new file " + name + ", which another run took for a leftover";
			return removal;
		}
		code = EEXIST;
	}
	detail = "creating the new file in " + sys::path_of(dir);
	return code;
}

std::string TempFile::not_ours(const std::string &name) const
{
	return std::string(std::strcmp(tag_, PROBE_TAG) == 0 ? "the probe " : "the new file ") + name +
	       " is not ours any more: its name no longer holds the file made there";
}

int TempFile::create(std::string &detail)
{
	if (int code = refuse_unusable(detail))
		return code;
	if (int code = make(detail))
		return code;
	if (int code = read_inode_flags(fd_.get(), flags_)) {
		detail = "reading the flags of the new file " + name_;
		return code;
	}
	return carry_flags(fd_.get(), wanted_, flags_, Phase::before_write, detail);
}

int TempFile::carry(std::string &detail)
{
	const struct stat &st = original_.st;
	const int fd = fd_.get();
	struct stat now;
	if (int code = sys::fstat(fd, now)) {
		detail = "looking at the new file " + name_;
		return code;
	}
	// Owner and group first, since a change of owner clears file
	// capabilities and the set-ID bits; not where the file has them (a file
	// system that maps owners must not pass on a needless change).  Where
	// the process may not set them, the upgrade fails: the file is never
	// handed to someone else.
	if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
		if (int code = sys::fchown(fd, st.st_uid, st.st_gid)) {
			detail = st.st_uid != ::geteuid()
				      ? "giving the new file owner " + user_name(st.st_uid)
				      : "giving the new file group " + group_name(st.st_gid);
			return code;
		}
	}
	if (xattrs_.listed) {
		std::string failed;
		if (int code = sys::copy_xattrs(original_.fd.get(), fd, failed)) {
			detail = failed.empty() ? "giving the new file the original's extended attributes"
					     : "setting " + failed + " on the new file";
			return code;
		}
		if (int code = sys::copy_acl(original_.fd.get(), fd)) {
			detail = "giving the new file the original's access ACL";
			return code;
		}
	}
	std::string failed;
	if (int code = carry_unlisted(xattrs_, fd, failed)) {
		detail = "setting " + failed + " on the new file";
		return code;
	}
	// The group bits of a file with an ACL are its mask, which the ACL
	// just set to the same value.
	if (int code = sys::fstat(fd, now)) {
		detail = "looking at the new file " + name_;
		return code;
	}
	if ((now.st_mode & 07777) != (st.st_mode & 07777)) {
		if (int code = sys::fchmod(fd, st.st_mode & 07777)) {
			detail = "giving the new file the mode " + octal(st.st_mode & 07777);
			return code;
		}
	}
	if (int code = carry_flags(fd, wanted_, flags_, Phase::after_write, detail))
		return code;
	// The kernel drops a set-group-ID bit without a word where the process
	// may not set it, and some file systems take a chown and keep nothing.
	if (int code = sys::fstat(fd, now)) {
		detail = "looking at the new file " + name_;
		return code;
	}
	if (now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
		detail = "the file system did not keep the new file's owner " + user_name(st.st_uid) +
		      " and group " + group_name(st.st_gid);
		return EPERM;
	}
	if ((now.st_mode & 07777) != (st.st_mode & 07777)) {
		detail = "the new file did not keep the mode " + octal(st.st_mode & 07777) +
		      " (a set-group-ID bit needs a group of the caller's)";
		return EPERM;
	}
	return 0;
}

int TempFile::replace(const ContentSum *content, std::span<std::uint8_t> buf, std::string &detail,
		      const std::function<int()> &look)
{
	if (int code = carry(detail))
		return code;
	// Attributes included: fsync writes the inode too.
	if (int code = sys::fsync(fd_.get())) {
		detail = "flushing the new file " + name_ + " to disk";
		return code;
	}
	return swap(content, buf, detail, look);
}

int TempFile::unchanged(const std::string &name, bool with_ctime, const ContentSum *content,
			std::span<std::uint8_t> buf, std::string &detail,
			const std::function<int()> &look)
{
	const struct stat &st = original_.st;
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	if (int code = original_.lease.kept(base, detail))
		return code;
	struct stat now;
	int code = sys::stat(dir, name.c_str(), now, AT_SYMLINK_NOFOLLOW);
	if (code == ENOENT || (code == 0 && !same_file(now, st))) {
		detail = code == ENOENT ? base + " was removed during the upgrade"
				     : "another file took the name " + base + " during the upgrade";
		return VESK_CHANGED;
	}
	if (code) {
		detail = "looking at " + base + " again";
		return code;
	}
	if (now.st_size != st.st_size || !same_time(now.st_mtim, st.st_mtim)) {
		detail = base + " was written to during the upgrade";
		return VESK_CHANGED;
	}
	if (now.st_mode != st.st_mode || now.st_uid != st.st_uid || now.st_gid != st.st_gid) {
		detail = base + "'s owner, group or mode changed during the upgrade";
		return VESK_CHANGED;
	}
	// Whatever else changes an inode moves its change time; where the
	// exchange itself moves it, the attributes and flags are looked at,
	// through the descriptor the upgrade read the very inode by.
	if (with_ctime && !same_time(now.st_ctim, st.st_ctim)) {
		detail = base + "'s attributes changed during the upgrade (its change time moved)";
		return VESK_CHANGED;
	}
	if (!with_ctime) {
		Xattrs xattrs;
		InodeFlags flags;
		if ((code = read_xattrs(original_.fd.get(), fuse_, xattrs)) ||
		    (code = read_inode_flags(original_.fd.get(), flags))) {
			detail = "looking at the attributes of " + base + " again";
			return code;
		}
		if (xattrs != xattrs_ || !same_settings(flags, wanted_)) {
			detail = base + "'s extended attributes, ACL or flags changed during the upgrade";
			return VESK_CHANGED;
		}
	}
	if (content == nullptr)
		return 0;
	// By name: on an overlay the descriptor may show a lower layer that a
	// writer has copied up since.
	Fd fd;
	ContentSum sum;
	code = sys::open(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, fd);
	if (code == 0)
		code = sys::fstat(fd.get(), now);
	if (code == 0 && !same_file(now, st)) {
		detail = "another file took the name " + base + " during the upgrade";
		return VESK_CHANGED;
	}
	bool stopped = false;
	if (code == 0)
		code = sum_file(fd.get(), buf, sum, !look ? std::function<int()>() : [&] {
			const int why = look();
			stopped = why != 0;
			return why;
		});
	if (code) {
		if (!stopped)
			detail = "reading " + base + " again";
		return code;
	}
	if (sum != *content) {
		detail = base + "'s bytes changed during the upgrade, its times did not show it";
		return VESK_CHANGED;
	}
	return 0;
}

int TempFile::at_its_name(std::string &detail)
{
	struct stat there;
	const int code = sys::stat(original_.dir.get(), name_.c_str(), there, AT_SYMLINK_NOFOLLOW);
	if (code == 0 && there.st_dev == dev_ && there.st_ino == ino_)
		return 0;
	if (code != 0 && code != ENOENT) {
		detail = "looking at the new file " + name_ + " again";
		return code;
	}
	// Nothing of ours is at the name now, and nothing there is removed;
	// ours, wherever it went, gives back the room it took.
	named_ = false;
	left_a_name_ = true;
	sys::truncate(fd_.get(), 0);
	detail = not_ours(name_);
	return EEXIST;
}

int TempFile::swap(const ContentSum *content, std::span<std::uint8_t> buf, std::string &detail,
		   const std::function<int()> &look)
{
	const int dir = original_.dir.get();
	const char *base = original_.base.c_str();
	// The last instant the caller may stop it, the flush behind it.
	if (look)
		if (int code = look())
			return code;
	// A writer that takes no lock (or any writer, with locking off), or a
	// file renamed over the original, must not be lost to the swap.  A
	// change time within its tick proves nothing: the attributes are
	// looked at instead.
	const bool with_ctime = !original_.change_cannot_tell;
	if (int code = unchanged(original_.base, with_ctime, content, buf, detail, look))
		return code;
	if (int code = at_its_name(detail))
		return code;
	content_ = content;
	buf_ = buf;
	if (rename_only_ || known(mount_, Way::exchange) == Learned::fails)
		return rename_over(false, detail);
	// Then the new file's name holds the original, still the run's own.
	own_.hold(original_.dir_st, name_, original_.st);
	int code = sys::exchange(dir, name_.c_str(), dir, base);
	if (code == 0) {
		swapped_ = true;
		learned(mount_, Way::exchange, true);
		return after_exchange(detail);
	}
	if (!sys::refused(Call::exchange, code)) {
		detail = "exchanging the new file with " + original_.base + " in " + sys::path_of(dir);
		return code;
	}
	learned(mount_, Way::exchange, false);
	return rename_over(true, detail);
}

// Where the file system cannot exchange, the checks are made again (a
// refused exchange may have been a network's round trip), and where it
// links, the original keeps a name of its own across the rename and is
// looked at there as the exchange's way out looks at it.
int TempFile::rename_over(bool looked_before, std::string &detail)
{
	const std::string &base = original_.base;
	if (looked_before) {
		if (int code = unchanged(base, !original_.change_cannot_tell, content_, buf_, detail))
			return code;
	}
	if (!rename_only_ && known(mount_, Way::link) != Learned::fails) {
		std::string old;
		OwnName own;
		int code = link_original(old, own, detail);
		if (code == 0)
			learned(mount_, Way::link, true);
		if (code == 0 || !sys::refused(Call::link, code))
			return code == 0 ? rename_linked(old, detail) : code;
		learned(mount_, Way::link, false);
	}
	return rename_plainly(detail);
}

// Neither an exchange nor a link: what lands between the last look and the
// rename is lost, an instant the manual names.
int TempFile::rename_plainly(std::string &detail)
{
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	// A writer's open that came since the last look is seen up to the
	// rename's own instant.
	if (int code = original_.lease.kept(base, detail))
		return code;
	if (int code = sys::rename(dir, name_.c_str(), dir, base.c_str())) {
		detail = "renaming the new file over " + base + " in " + sys::path_of(dir);
		return code;
	}
	named_ = false;
	return flush_directory(detail);
}

// The original under a name of its own beside it, drawn as the new file's
// is; refused() where the file system makes no links.
int TempFile::link_original(std::string &old, OwnName &own, std::string &detail)
{
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	std::string prefix = long_prefix(base, OLD_TAG);
	int code = EEXIST;
	for (int i = 0; i < MAX_NAME_TRIES && code == EEXIST; i++) {
		if ((code = draw_name(prefix, old))) {
			detail = "drawing a name for the original";
			return code;
		}
		// The run's own before it is there.
		own.drop();
		own.hold(original_.dir_st, old, original_.st);
		code = sys::link(dir, base.c_str(), dir, old.c_str());
		if (code == ENAMETOOLONG && prefix != short_prefix(OLD_TAG)) {
			prefix = short_prefix(OLD_TAG);
			code = EEXIST;
		}
	}
	if (code != 0 && !sys::refused(Call::link, code))
		detail = "linking " + base + " under " + old + " in " + sys::path_of(dir);
	return code;
}

int TempFile::rename_linked(const std::string &old, std::string &detail)
{
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	// The link is to whatever held the name then: it must be the original.
	// What changed in it since the last look shows after the rename.
	struct stat linked;
	int code = sys::stat(dir, old.c_str(), linked, AT_SYMLINK_NOFOLLOW);
	if (code == 0 && !same_file(linked, original_.st)) {
		// A file system that numbers its files by name (sshfs) shows the
		// link as another file while the name still holds the original:
		// there a link proves nothing, and the plain rename is left.
		struct stat at_name;
		if (sys::stat(dir, base.c_str(), at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
		    same_file(at_name, original_.st)) {
			if ((code = sys::unlink(dir, old.c_str()))) {
				detail = "removing the original's second name " + old;
				return code;
			}
			learned(mount_, Way::link, false);
			return rename_plainly(detail);
		}
		detail = "another file took the name " + base + " during the upgrade";
		code = VESK_CHANGED;
	} else if (code) {
		detail = "looking at the original's second name " + old;
	}
	// A writer's open seen before the rename is let in to the original
	// still at its name: through FUSE, whose nodes are names, one let in
	// after the rename and the way back may find its node gone (ENOENT).
	if (code == 0)
		code = original_.lease.kept(base, detail);
	if (code == 0 && (code = sys::rename(dir, name_.c_str(), dir, base.c_str())))
		detail = "renaming the new file over " + base + " in " + sys::path_of(dir);
	if (code != 0) {
		if (const int removal = sys::unlink(dir, old.c_str())) {
			detail += ", and " + old + " could not be removed: " + std::strerror(removal);
			left_a_name_ = true;
		}
		return code;
	}
	named_ = false;
	// What changed in the instant before the rename shows under the
	// original's other name, and is put back.
	if ((code = unchanged(old, false, content_, buf_, detail))) {
		const std::string changed = detail;
		const int back = sys::rename(dir, old.c_str(), dir, base.c_str());
		if (back == 0) {
			detail = changed + PUT_BACK;
			return code;
		}
		return keep_changed(old, changed, back, detail);
	}
	if ((code = sys::unlink(dir, old.c_str()))) {
		left_a_name_ = true;
		detail = "the new file is in place, but the original, " + old +
			 ", could not be removed: " + std::strerror(code);
		return code;
	}
	return flush_directory(detail);
}

// What came out under the temporary name must be the original as it was;
// a change made in the instant before the exchange shows there, and is put
// back.  What cannot be looked at counts as changed.
int TempFile::after_exchange(std::string &detail)
{
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	// The exchange itself sets the change time on many file systems; where
	// times cannot tell, the bytes are read once more.
	int code = unchanged(name_, false, content_, buf_, detail);
	if (code == 0) {
		if ((code = sys::unlink(dir, name_.c_str()))) {
			named_ = false;
			left_a_name_ = true;
			detail = "the new file is in place, but the original, " + name_ +
			      ", could not be removed: " + std::strerror(code);
			return code;
		}
		named_ = false;
		return flush_directory(detail);
	}
	const std::string changed = detail;
	const int back = sys::exchange(dir, name_.c_str(), dir, base.c_str());
	if (back == 0) {
		swapped_ = false;
		detail = changed + PUT_BACK;
		return code;
	}
	named_ = false;
	return keep_changed(name_, changed, back, detail);
}

// The original a writer changed is all that holds the change: it keeps a
// name of its own, which no later upgrade takes for a leftover to remove,
// and the report says where.
int TempFile::keep_changed(const std::string &from, const std::string &changed, int back,
			   std::string &detail)
{
	const int dir = original_.dir.get();
	const std::string &base = original_.base;
	left_a_name_ = true;
	std::string kept;
	int code_kept = draw_name(long_prefix(base, CHANGED_TAG), kept);
	if (code_kept == 0)
		code_kept = sys::rename(dir, from.c_str(), dir, kept.c_str(), RENAME_NOREPLACE);
	if (code_kept == ENAMETOOLONG && (code_kept = draw_name(short_prefix(CHANGED_TAG), kept)) == 0)
		code_kept = sys::rename(dir, from.c_str(), dir, kept.c_str(), RENAME_NOREPLACE);
	if (code_kept == 0)
		sys::fsync(dir);
	detail = changed + ", and could not be put back (" + std::strerror(back) + "): " + base +
	      " holds the new file, made from it before the change, and the changed original is " +
	      (code_kept == 0 ? kept : from);
	return back;
}

int TempFile::flush_directory(std::string &detail)
{
	// The file is in its place now; a failed flush is still reported, since
	// the swap may not survive a crash.
	const int dir = original_.dir.get();
	int code = sys::fsync(dir);
	if (code)
		detail = "flushing the directory " + sys::path_of(dir) + ", after the new file took " +
		      original_.base + "'s place";
	return code;
}

int TempFile::discard(std::string &detail)
{
	if (!named_)
		return 0;
	named_ = false;
	const int code = remove_own(original_.dir.get(), name_, fd_.get());
	// Ours, moved away or linked elsewhere by another, gives back the room
	// it took wherever it is.
	struct stat st;
	if ((code == 0 || code == EEXIST) && sys::fstat(fd_.get(), st) == 0 && st.st_nlink > 0)
		sys::truncate(fd_.get(), 0);
	if (code != 0) {
		left_a_name_ = true;
		detail += (detail.empty() ? "and " : ", and ") +
			  (code == EEXIST ? not_ours(name_)
					  : name_ + " could not be removed: " + std::strerror(code));
	}
	return code;
}

TempFile::~TempFile()
{
	if (!named_)
		return;
	// An exception (no memory) before the original under the new file's
	// name was looked at: it goes back, as one that cannot be looked at.
	const int dir = original_.dir.get();
	if (swapped_)
		sys::exchange(dir, name_.c_str(), dir, original_.base.c_str());
	remove_own(dir, name_, fd_.get());
}

} // namespace vesk
