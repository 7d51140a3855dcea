#include "fs/sys.h"

#include <limits.h>

#include <cerrno>

#include "fs/io.h"

namespace vesk::sys {
namespace {

// Makes the call until it gives something other than EINTR.
template <class F> int retry(F call)
{
	// The call is made afresh each time with what its lambda captured by reference. The loops
	// below move their counters only after a success, so a repeat asks for the same range again.
	int code;
	do
		code = call();
	while (code == EINTR);
	return code;
}

} // namespace

bool refused(Call call, int code)
{
	switch (call) {
	case Call::exchange: // renameat2 without RENAME_EXCHANGE
	case Call::rename:   // nor RENAME_NOREPLACE
		return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
	case Call::allocate: // fallocate
		return code == EOPNOTSUPP || code == ENOSYS;
	case Call::clone:      // FICLONERANGE: no shared extents, or not across these
	case Call::copy_range: // copy_file_range: not between these files
		return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL ||
		       code == ENOTTY;
	case Call::get_flags:   // no inode flags here
	case Call::get_fsxattr: // no extended ones
		return code == ENOTTY || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS;
	case Call::list_xattrs: // attributes that cannot be listed
	case Call::get_xattr:
		return code == EOPNOTSUPP || code == ENOSYS;
	case Call::link: // FAT and exFAT: a file has one name
		return code == EPERM || code == EOPNOTSUPP || code == ENOSYS;
	case Call::flock:    // no locks on this file system
	case Call::mount_id: // no mount ids from this kernel
		return code == EOPNOTSUPP || code == ENOSYS || code == EINVAL;
	case Call::seek: // SEEK_DATA and SEEK_HOLE unknown here
		return code == EINVAL || code == EOPNOTSUPP || code == ENOSYS;
	case Call::quota: // no quotas here, none of this kind, or not this caller's to see
		return code == ENOSYS || code == ESRCH || code == EPERM;
	case Call::set_lease: // another's file without CAP_LEASE, or no leases here
		return code == EACCES || code == EINVAL || code == ENOSYS || code == EOPNOTSUPP;
	default:
		return false;
	}
}

int open(int dirfd, const char *path, int flags, mode_t mode, Fd &out, unsigned resolve)
{
	int fd = -1;
	if (int code = retry([&] { return io().open(dirfd, path, flags, mode, resolve, fd); }))
		return code;
	// Reached only on success: a failed open leaves out as it was, and the caller can try again
	// with the same Fd, as open_once() does when O_NOATIME is not permitted.
	out = Fd(fd);
	return 0;
}

int pread_full(int fd, std::uint8_t *buf, std::size_t len, off_t off, std::size_t &got)
{
	// Success with got below len means the file ended: 512 bytes asked of a file of 300 give 300,
	// then 0, and got stays 300. After an error got counts what was read before it.
	got = 0;
	while (got < len) {
		std::size_t n = 0;
		if (int code = retry([&] {
			    return io().pread(fd, buf + got, len - got, off + off_t(got), n);
		    }))
			return code;
		if (n == 0)
			break;
		got += n;
	}
	return 0;
}

int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, off_t off)
{
	// On an error the part before it is already written, and the caller is not told how much that
	// was.
	std::size_t done = 0;
	while (done < len) {
		std::size_t n = 0;
		if (int code = retry([&] {
			    return io().pwrite(fd, buf + done, len - done, off + off_t(done), n);
		    }))
			return code;
		if (n == 0)
			return EIO; // no progress: never spin on it
		done += n;
	}
	return 0;
}

int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
	       std::size_t &copied)
{
	// One successful call is all that is made, and it may copy less than len; the caller must go
	// on from copied.
	copied = 0;
	return retry([&] { return io().copy_range(in, in_off, out, out_off, len, copied); });
}

int clone(int in, int out, off_t len)
{
	return retry([&] { return io().clone(in, out, len); });
}

int allocate(int fd, off_t off, off_t len)
{
	// A repeat after EINTR asks for the whole range again, which keeps the blocks that are already
	// there.
	return retry([&] { return io().allocate(fd, off, len); });
}

int truncate(int fd, off_t len)
{
	return retry([&] { return io().truncate(fd, len); });
}

int next_data(int fd, off_t from, off_t end, off_t &start, off_t &stop)
{
	start = from;
	stop = end;
	if (from >= end)
		return 0;
	int code = retry([&] { return io().seek(fd, from, SEEK_DATA, start); });
	if (code == ENXIO || (code == 0 && start >= end)) {
		start = end;
		return 0;
	}
	if (code == 0)
		code = retry([&] { return io().seek(fd, start, SEEK_HOLE, stop); });
	// A file that shrank meanwhile is found short by its reader.
	if (code == ENXIO || (code == 0 && stop > end))
		stop = end, code = 0;
	if (refused(Call::seek, code)) {
		start = from;
		stop = end;
		return 0;
	}
	return code;
}

int fsync(int fd)
{
	return retry([&] { return io().fsync(fd); });
}

int fstat(int fd, struct stat &st)
{
	return retry([&] { return io().fstat(fd, st); });
}

int stat(int dirfd, const char *path, struct stat &st, int flags)
{
	return retry([&] { return io().stat(dirfd, path, flags, st); });
}

int readlink(int dirfd, const char *path, std::string &target)
{
	char buf[PATH_MAX];
	std::size_t n = 0;
	if (int code = retry([&] { return io().readlink(dirfd, path, buf, sizeof buf, n); }))
		return code;
	// readlink gives no sign of a text that was cut, so a full buffer is taken as one. It adds no
	// terminating null either, hence the assignment by length.
	if (n == sizeof buf)
		return ENAMETOOLONG;
	target.assign(buf, n);
	return 0;
}

int fstatfs(int fd, struct statfs &st)
{
	return retry([&] { return io().fstatfs(fd, st); });
}

int fchmod(int fd, mode_t mode)
{
	return retry([&] { return io().fchmod(fd, mode); });
}

int fchown(int fd, uid_t uid, gid_t gid)
{
	return retry([&] { return io().fchown(fd, uid, gid); });
}

int fstatvfs(int fd, struct statvfs &st)
{
	return retry([&] { return io().fstatvfs(fd, st); });
}

int mount_id(int fd, std::uint64_t &id)
{
	return retry([&] { return io().mount_id(fd, id); });
}

int read_dir(int dirfd, std::vector<std::string> &names)
{
	return retry([&] { return io().read_dir(dirfd, names); });
}

int get_flags(int fd, int &flags)
{
	int code = retry([&] { return io().get_flags(fd, flags); });
	// A file system without inode flags reads as one with none set; the caller cannot tell the two
	// apart.
	if (refused(Call::get_flags, code)) {
		flags = 0;
		return 0;
	}
	return code;
}

int set_flags(int fd, int flags)
{
	return retry([&] { return io().set_flags(fd, flags); });
}

int get_fsxattr(int fd, struct fsxattr &attr, bool &has)
{
	attr = {};
	int code = retry([&] { return io().get_fsxattr(fd, attr); });
	// Set before a refusal is turned into 0, so that 0 with has false means there are no such
	// attributes here, and attr is then not to be used.
	has = code == 0;
	return refused(Call::get_fsxattr, code) ? 0 : code;
}

int set_fsxattr(int fd, const struct fsxattr &attr)
{
	return retry([&] { return io().set_fsxattr(fd, attr); });
}

int copy_xattrs(int from, int to, std::string &failed)
{
	return retry([&] { return io().copy_xattrs(from, to, failed); });
}

int copy_acl(int from, int to)
{
	return retry([&] { return io().copy_acl(from, to); });
}

int list_xattrs(int fd, std::string &names)
{
	return retry([&] { return io().list_xattrs(fd, names); });
}

int get_xattr(int fd, const char *name, std::string &value)
{
	return retry([&] { return io().get_xattr(fd, name, value); });
}

int set_xattr(int fd, const char *name, const std::string &value)
{
	return retry([&] { return io().set_xattr(fd, name, value); });
}

int rename(int olddir, const char *oldname, int newdir, const char *newname, unsigned flags)
{
	return retry([&] { return io().rename(olddir, oldname, newdir, newname, flags); });
}

int exchange(int olddir, const char *oldname, int newdir, const char *newname)
{
	return retry([&] { return io().exchange(olddir, oldname, newdir, newname); });
}

int link(int olddir, const char *oldname, int newdir, const char *newname)
{
	return retry([&] { return io().link(olddir, oldname, newdir, newname); });
}

int unlink(int dirfd, const char *name)
{
	return retry([&] { return io().unlink(dirfd, name); });
}

int flock(int fd, int op)
{
	// With LOCK_NB a lock held elsewhere comes back at once as EWOULDBLOCK, which open_once()
	// turns into VESK_LOCKED. Without it, a signal during the wait only starts the wait again.
	return retry([&] { return io().flock(fd, op); });
}

int set_lease(int fd, int type)
{
	return retry([&] { return io().set_lease(fd, type); });
}

int get_lease(int fd, int &type)
{
	return retry([&] { return io().get_lease(fd, type); });
}

int set_owner(int fd, pid_t pid)
{
	return retry([&] { return io().set_owner(fd, pid); });
}

int quota(int fd, int type, unsigned id, struct dqblk &limits)
{
	return retry([&] { return io().quota(fd, type, id, limits); });
}

int clock_now(clockid_t id, struct timespec &t)
{
	return retry([&] { return io().clock_now(id, t); });
}

int clock_res(clockid_t id, struct timespec &t)
{
	return retry([&] { return io().clock_res(id, t); });
}

int sleep_until(clockid_t id, const struct timespec &t)
{
	// An absolute time: an interrupted sleep goes on to the same end.
	return retry([&] { return io().sleep_until(id, t); });
}

int random(void *buf, std::size_t len)
{
	auto *p = static_cast<std::uint8_t *>(buf);
	while (len > 0) {
		// The source may give fewer bytes than asked, so p and len move on until the buffer is
		// full. On an error its contents must not be used, as only the front may be filled.
		std::size_t n = 0;
		if (int code = retry([&] { return io().random(p, len, n); }))
			return code;
		if (n == 0)
			return EIO;
		p += n;
		len -= n;
	}
	return 0;
}

std::string path_of(int fd)
{
	std::string path;
	const std::string link = "/proc/self/fd/" + std::to_string(fd);
	// Does not fail: without a readable link the text is "descriptor 7" for fd 7. It suits
	// messages, such as the place of a refused link, rather than opening the file again.
	if (readlink(AT_FDCWD, link.c_str(), path) != 0 || path.empty())
		return "descriptor " + std::to_string(fd);
	return path;
}

void start_writeback(int fd, off_t off, off_t len)
{
	// The code is dropped, so nothing may depend on the writeback having begun; the same goes for
	// the advice below.
	retry([&] { return io().start_writeback(fd, off, len); });
}

void advise(int fd, off_t off, off_t len, int advice)
{
	retry([&] { return io().advise(fd, off, len, advice); });
}

} // namespace vesk::sys
