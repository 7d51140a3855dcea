#include <acl/libacl.h>
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio> // renameat
#include <cstring>
#include <mutex>
#include <vector>

#include "fs/io.h"

namespace vesk {
namespace {

// libattr's copy goes on past a failure and reports each through the
// context; the first one is the code.
struct XattrCopy {
	error_context ctx; // first, so that libattr's pointer is this one
	int from, to;
	int error;
	std::string current, failed; // the attribute in hand, and the first that failed
};

extern "C" void note_xattr_error(error_context *ctx, const char *, ...)
{
	auto *copy = reinterpret_cast<XattrCopy *>(ctx);
	if (copy->error == 0) {
		copy->error = errno != 0 ? errno : EIO;
		copy->failed = copy->current;
	}
}

// The value of name on fd, or false when fd has none that can be read.
bool xattr_value(int fd, const char *name, std::vector<char> &value)
{
	ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
	if (n < 0)
		return false;
	value.resize(static_cast<std::size_t>(n));
	n = ::fgetxattr(fd, name, value.data(), value.size());
	if (n < 0)
		return false;
	value.resize(static_cast<std::size_t>(n));
	return true;
}

extern "C" int xattr_wanted(const char *name, error_context *ctx)
{
	// ACLs are copy_acl's; the rest of /etc/xattr.conf's "permissions"
	// are attributes like any other.
	if (std::strncmp(name, "system.posix_acl_", 17) == 0)
		return 0;
	{
		// libattr reads /etc/xattr.conf on its first question, unguarded.
		static std::mutex config;
		std::lock_guard<std::mutex> lock(config);
		if (attr_copy_action(name, ctx) == ATTR_ACTION_SKIP)
			return 0;
	}
	// A value the new file already has (a label the policy gave it) is
	// not set again, which the process may not be allowed to do.
	auto *copy = reinterpret_cast<XattrCopy *>(ctx);
	std::vector<char> mine, theirs;
	if (xattr_value(copy->to, name, theirs) && xattr_value(copy->from, name, mine) &&
	    mine == theirs)
		return 0;
	copy->current = name;
	return 1;
}

// 0, or the errno of a call that returned -1.
int code(long r)
{
	return r < 0 ? errno : 0;
}

// The same, with what the call returned in out: as wide as an off_t, which
// a long is not on 32-bit targets.
template <class T> int code(long long r, T &out)
{
	if (r < 0)
		return errno;
	out = static_cast<T>(r);
	return 0;
}

class PosixIo final : public Io {
public:
	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override
	{
		if (resolve == 0)
			return code(::openat(dirfd, path, flags, mode), fd);
		open_how how = {};
		how.flags = static_cast<std::uint64_t>(flags);
		how.mode = mode;
		how.resolve = resolve;
		return code(::syscall(SYS_openat2, dirfd, path, &how, sizeof how), fd);
	}
	int close(int fd) override
	{
		return code(::close(fd));
	}
	int pread(int fd, void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		return code(::pread(fd, buf, len, off), done);
	}
	int pwrite(int fd, const void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		return code(::pwrite(fd, buf, len, off), done);
	}
	int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
		       std::size_t &done) override
	{
		loff_t from = in_off, to = out_off;
		return code(::copy_file_range(in, &from, out, &to, len, 0), done);
	}
	int clone(int in, int out, off_t len) override
	{
		file_clone_range range = {};
		range.src_fd = in;
		range.src_length = static_cast<std::uint64_t>(len);
		return code(::ioctl(out, FICLONERANGE, &range));
	}
	int allocate(int fd, off_t off, off_t len) override
	{
		return code(::fallocate(fd, 0, off, len));
	}
	int truncate(int fd, off_t len) override
	{
		return code(::ftruncate(fd, len));
	}
	int fsync(int fd) override
	{
		return code(::fsync(fd));
	}
	int fstat(int fd, struct stat &st) override
	{
		return code(::fstat(fd, &st));
	}
	int stat(int dirfd, const char *path, int flags, struct stat &st) override
	{
		return code(::fstatat(dirfd, path, &st, flags));
	}
	int readlink(int dirfd, const char *path, char *buf, std::size_t len,
		     std::size_t &done) override
	{
		return code(::readlinkat(dirfd, path, buf, len), done);
	}
	int fstatfs(int fd, struct statfs &st) override
	{
		return code(::fstatfs(fd, &st));
	}
	int fstatvfs(int fd, struct statvfs &st) override
	{
		return code(::fstatvfs(fd, &st));
	}
	int mount_id(int fd, std::uint64_t &id) override
	{
		struct statx stx;
		if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0)
			return errno;
		if ((stx.stx_mask & STATX_MNT_ID) == 0)
			return ENOSYS;
		id = stx.stx_mnt_id;
		return 0;
	}
	int read_dir(int dirfd, std::vector<std::string> &names) override
	{
		// A descriptor of its own, whose offset nobody else moves.
		const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return errno;
		names.clear();
		alignas(8) char buf[32768];
		int r = 0;
		for (;;) {
			const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
			if (n <= 0) {
				r = n < 0 ? errno : 0;
				break;
			}
			for (long at = 0; at < n;) {
				// struct linux_dirent64: ino, off, reclen, type, name.
				unsigned short reclen;
				std::memcpy(&reclen, buf + at + 16, sizeof reclen);
				const char *name = buf + at + 19;
				if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
					names.emplace_back(name);
				at += reclen;
			}
		}
		::close(fd);
		return r;
	}
	int fchmod(int fd, mode_t mode) override
	{
		return code(::fchmod(fd, mode));
	}
	int fchown(int fd, uid_t uid, gid_t gid) override
	{
		return code(::fchown(fd, uid, gid));
	}
	int get_flags(int fd, int &flags) override
	{
		return code(::ioctl(fd, FS_IOC_GETFLAGS, &flags));
	}
	int set_flags(int fd, int flags) override
	{
		return code(::ioctl(fd, FS_IOC_SETFLAGS, &flags));
	}
	int get_fsxattr(int fd, struct fsxattr &attr) override
	{
		return code(::ioctl(fd, FS_IOC_FSGETXATTR, &attr));
	}
	int set_fsxattr(int fd, const struct fsxattr &attr) override
	{
		return code(::ioctl(fd, FS_IOC_FSSETXATTR, &attr));
	}
	int copy_xattrs(int from, int to, std::string &failed) override
	{
		// Most files have none, which one call tells.
		ssize_t names = ::flistxattr(from, nullptr, 0);
		if (names == 0 || (names < 0 && (errno == ENOTSUP || errno == ENOSYS)))
			return 0;
		XattrCopy copy = {{note_xattr_error, nullptr, nullptr}, from, to, 0, {}, {}};
		if (attr_copy_fd("", from, "", to, xattr_wanted, &copy.ctx) == 0)
			return 0;
		failed = copy.failed;
		return copy.error != 0 ? copy.error : EIO;
	}
	int copy_acl(int from, int to) override
	{
		// Neither has one (the new file's would come from its directory's
		// default ACL): nothing to set.
		if (::fgetxattr(from, "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA &&
		    ::fgetxattr(to, "system.posix_acl_access", nullptr, 0) < 0 && errno == ENODATA)
			return 0;
		acl_t acl = ::acl_get_fd(from);
		if (acl == nullptr)
			return errno == ENOTSUP || errno == ENOSYS ? 0 : errno; // no ACLs here
		int r = ::acl_set_fd(to, acl) == 0 ? 0 : errno;
		// A file system without ACLs has nothing but the mode to carry.
		if (r == ENOTSUP && ::acl_equiv_mode(acl, nullptr) == 0)
			r = 0;
		::acl_free(acl);
		return r;
	}
	int list_xattrs(int fd, std::string &names) override
	{
		// Most files have few or none, which one call with room for them
		// tells.
		char some[1024];
		if (const ssize_t n = ::flistxattr(fd, some, sizeof some); n >= 0) {
			names.assign(some, static_cast<std::size_t>(n));
			return 0;
		}
		if (errno != ERANGE)
			return errno;
		for (;;) {
			const ssize_t n = ::flistxattr(fd, nullptr, 0);
			if (n < 0)
				return errno;
			names.resize(static_cast<std::size_t>(n));
			const ssize_t got = ::flistxattr(fd, names.data(), names.size());
			if (got >= 0) {
				names.resize(static_cast<std::size_t>(got));
				return 0;
			}
			if (errno != ERANGE) // else one was added meanwhile
				return errno;
		}
	}
	int get_xattr(int fd, const char *name, std::string &value) override
	{
		for (;;) {
			const ssize_t n = ::fgetxattr(fd, name, nullptr, 0);
			if (n < 0)
				return errno;
			value.resize(static_cast<std::size_t>(n));
			const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
			if (got >= 0) {
				value.resize(static_cast<std::size_t>(got));
				return 0;
			}
			if (errno != ERANGE)
				return errno;
		}
	}
	int set_xattr(int fd, const char *name, const std::string &value) override
	{
		return code(::fsetxattr(fd, name, value.data(), value.size(), 0));
	}
	int rename(int olddir, const char *oldname, int newdir, const char *newname,
		   unsigned flags) override
	{
		return code(::renameat2(olddir, oldname, newdir, newname, flags));
	}
	int exchange(int olddir, const char *oldname, int newdir, const char *newname) override
	{
		return code(::renameat2(olddir, oldname, newdir, newname, RENAME_EXCHANGE));
	}
	int link(int olddir, const char *oldname, int newdir, const char *newname) override
	{
		return code(::linkat(olddir, oldname, newdir, newname, 0));
	}
	int unlink(int dirfd, const char *name) override
	{
		return code(::unlinkat(dirfd, name, 0));
	}
	int flock(int fd, int op) override
	{
		return code(::flock(fd, op));
	}
	int set_lease(int fd, int type) override
	{
		// The kernel signals a lease's break to its holder at once, before
		// set_owner() can silence it: by a signal that does nothing unless
		// caught, not SIGIO, which kills.
		if (type != F_UNLCK && ::fcntl(fd, F_SETSIG, SIGURG) != 0)
			return errno;
		return code(::fcntl(fd, F_SETLEASE, type));
	}
	int get_lease(int fd, int &type) override
	{
		type = ::fcntl(fd, F_GETLEASE);
		return type < 0 ? errno : 0;
	}
	int set_owner(int fd, pid_t pid) override
	{
		return code(::fcntl(fd, F_SETOWN, pid));
	}
	int quota(int fd, int type, unsigned id, struct dqblk &limits) override
	{
#ifdef SYS_quotactl_fd
		return code(::syscall(SYS_quotactl_fd, fd, QCMD(Q_GETQUOTA, type), id, &limits));
#else
		return ENOSYS;
#endif
	}
	int random(void *buf, std::size_t len, std::size_t &done) override
	{
		return code(::getrandom(buf, len, 0), done);
	}
	int clock_now(clockid_t id, struct timespec &t) override
	{
		return code(::clock_gettime(id, &t));
	}
	int clock_res(clockid_t id, struct timespec &t) override
	{
		return code(::clock_getres(id, &t));
	}
	int sleep_until(clockid_t id, const struct timespec &t) override
	{
		// The one call that gives its error rather than setting errno.
		return ::clock_nanosleep(id, TIMER_ABSTIME, &t, nullptr);
	}
	int start_writeback(int fd, off_t off, off_t len) override
	{
		return code(::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE));
	}
	int seek(int fd, off_t off, int whence, off_t &to) override
	{
		return code(::lseek(fd, off, whence), to);
	}
	int advise(int fd, off_t off, off_t len, int advice) override
	{
		// The one call that returns its error rather than setting errno.
		return ::posix_fadvise(fd, off, len, advice);
	}
};

} // namespace

Io &posix_io()
{
	static PosixIo instance;
	return instance;
}

} // namespace vesk
