// The I/O seam: every system call the library makes goes through the Io in
// force, so that a test can put its own in place (to fail the k-th call,
// say) in the way of LevelDB's Env.
//
// Every call returns a code, as everything in the library does: 0 for
// success, else a positive errno value.  What else a call gives (a
// descriptor, a byte count) comes back through its last parameters.  No
// call retries EINTR; sys.h does that for every caller.
//
// The calls are listed once, in VESK_IO_CALLS; the interface, the names a
// hook sees and the forwarding of IoWrapper follow from the list.  A new
// call is a line there, its POSIX form in io_posix.cc and its wrapper in
// sys.h.
#ifndef VESK_FS_IO_H
#define VESK_FS_IO_H

#include <linux/fs.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Files past 2 GiB and times past 2038 on 32-bit targets too: the build
// defines _FILE_OFFSET_BITS=64 and _TIME_BITS=64 for every target.
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits (_FILE_OFFSET_BITS=64)");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits (_TIME_BITS=64)");
#endif

namespace vesk {

// X(name, (parameters), (arguments), what a hook is shown of them), where
// the last part initialises CallArgs below.  The calls that need a word:
// - open: resolve as openat2's (RESOLVE_NO_SYMLINKS: ELOOP where a link is
//   on the way); 0 is a plain openat.
// - copy_range: one copy_file_range; clone: the first len bytes of in (0:
//   all of it) shared into the empty out (FICLONERANGE), where the file
//   system shares extents.
// - allocate: fallocate mode 0, the size growing to the range's end;
//   truncate: ftruncate.
// - seek: lseek with SEEK_DATA or SEEK_HOLE, to where the next data or
//   hole begins (ENXIO: no data after off).
// - stat: fstatat's flags; readlink: an empty path with an O_PATH
//   descriptor of a link reads that very link; fstatfs, fstatvfs: the file
//   system a descriptor is on; mount_id: the mount it was reached through
//   (statx's STATX_MNT_ID).
// - read_dir: the names in a directory, . and .. left out.
// - get_flags, set_flags: the inode flags of chattr (FS_IOC_GETFLAGS,
//   FS_IOC_SETFLAGS); get_fsxattr, set_fsxattr: the extended ones, project
//   id and extent size hints (FS_IOC_FSGETXATTR, FS_IOC_FSSETXATTR).
// - copy_xattrs: gives to every extended attribute of from, ACLs aside,
//   that /etc/xattr.conf does not say to skip and that to lacks or holds
//   with another value; failed names the one that failed.
// - copy_acl: makes to's POSIX access ACL exactly from's, none where from
//   has none.
// - list_xattrs: the names of a file's extended attributes, each ended by
//   a NUL, as flistxattr gives them; get_xattr, set_xattr: one of them.
// - rename: renameat2, flags 0 or RENAME_NOREPLACE; exchange: its
//   RENAME_EXCHANGE, each name taking the other's file at once; link:
//   linkat, a second name for a file, never replacing one.
// - set_lease, get_lease: F_SETLEASE, F_GETLEASE (F_RDLCK, F_UNLCK), a
//   break told by SIGURG (F_SETSIG), which does nothing unless caught;
//   set_owner: F_SETOWN, whom the kernel signals when the lease breaks.
// - quota: quotactl_fd's Q_GETQUOTA on the file system of fd, for id of
//   type (USRQUOTA, GRPQUOTA, PRJQUOTA); refused() where none holds it.
// - clock_now, clock_res: clock_gettime, clock_getres; sleep_until:
//   clock_nanosleep to an absolute time of that clock.
// - start_writeback, advise: hints for speed only (sync_file_range's start
//   of the write-back, posix_fadvise), which change no result.
#define VESK_IO_CALLS(X)                                                                     \
	X(open, (int dirfd, const char *path, int flags, mode_t mode, unsigned resolve, int &fd), \
	  (dirfd, path, flags, mode, resolve, fd), .fd = dirfd, .path = path, .flags = flags)     \
	X(close, (int fd), (fd), .fd = fd)                                                        \
	X(pread, (int fd, void *buf, std::size_t len, off_t off, std::size_t &done),              \
	  (fd, buf, len, off, done), .fd = fd, .len = &len)                                       \
	X(pwrite, (int fd, const void *buf, std::size_t len, off_t off, std::size_t &done),       \
	  (fd, buf, len, off, done), .fd = fd, .len = &len)                                       \
	X(copy_range,                                                                             \
	  (int in, off_t in_off, int out, off_t out_off, std::size_t len, std::size_t &done),     \
	  (in, in_off, out, out_off, len, done), .fd = out, .fd2 = in, .len = &len)               \
	X(clone, (int in, int out, off_t len), (in, out, len), .fd = out, .fd2 = in)              \
	X(allocate, (int fd, off_t off, off_t len), (fd, off, len), .fd = fd)                     \
	X(truncate, (int fd, off_t len), (fd, len), .fd = fd)                                     \
	X(seek, (int fd, off_t off, int whence, off_t &to), (fd, off, whence, to), .fd = fd,      \
	  .flags = whence)                                                                        \
	X(fsync, (int fd), (fd), .fd = fd)                                                        \
	X(fstat, (int fd, struct stat &st), (fd, st), .fd = fd)                                   \
	X(stat, (int dirfd, const char *path, int flags, struct stat &st),                        \
	  (dirfd, path, flags, st), .fd = dirfd, .path = path, .flags = flags)                    \
	X(readlink, (int dirfd, const char *path, char *buf, std::size_t len, std::size_t &done), \
	  (dirfd, path, buf, len, done), .fd = dirfd, .path = path, .len = &len)                  \
	X(fstatfs, (int fd, struct statfs &st), (fd, st), .fd = fd)                               \
	X(fstatvfs, (int fd, struct statvfs &st), (fd, st), .fd = fd)                             \
	X(mount_id, (int fd, std::uint64_t &id), (fd, id), .fd = fd)                              \
	X(read_dir, (int dirfd, std::vector<std::string> &names), (dirfd, names), .fd = dirfd)    \
	X(fchmod, (int fd, mode_t mode), (fd, mode), .fd = fd)                                    \
	X(fchown, (int fd, uid_t uid, gid_t gid), (fd, uid, gid), .fd = fd)                       \
	X(get_flags, (int fd, int &flags), (fd, flags), .fd = fd)                                 \
	X(set_flags, (int fd, int flags), (fd, flags), .fd = fd)                                  \
	X(get_fsxattr, (int fd, struct fsxattr &attr), (fd, attr), .fd = fd)                      \
	X(set_fsxattr, (int fd, const struct fsxattr &attr), (fd, attr), .fd = fd)                \
	X(copy_xattrs, (int from, int to, std::string &failed), (from, to, failed), .fd = to,     \
	  .fd2 = from)                                                                            \
	X(copy_acl, (int from, int to), (from, to), .fd = to, .fd2 = from)                        \
	X(list_xattrs, (int fd, std::string &names), (fd, names), .fd = fd)                       \
	X(get_xattr, (int fd, const char *name, std::string &value), (fd, name, value), .fd = fd, \
	  .path = name)                                                                           \
	X(set_xattr, (int fd, const char *name, const std::string &value), (fd, name, value),     \
	  .fd = fd, .path = name)                                                                 \
	X(rename,                                                                                 \
	  (int olddir, const char *oldname, int newdir, const char *newname, unsigned flags),     \
	  (olddir, oldname, newdir, newname, flags), .fd = olddir, .path = oldname,               \
	  .flags = static_cast<int>(flags), .fd2 = newdir, .path2 = newname)                      \
	X(exchange, (int olddir, const char *oldname, int newdir, const char *newname),           \
	  (olddir, oldname, newdir, newname), .fd = olddir, .path = oldname, .fd2 = newdir,       \
	  .path2 = newname)                                                                       \
	X(link, (int olddir, const char *oldname, int newdir, const char *newname),               \
	  (olddir, oldname, newdir, newname), .fd = olddir, .path = oldname, .fd2 = newdir,       \
	  .path2 = newname)                                                                       \
	X(unlink, (int dirfd, const char *name), (dirfd, name), .fd = dirfd, .path = name)        \
	X(flock, (int fd, int op), (fd, op), .fd = fd)                                            \
	X(set_lease, (int fd, int type), (fd, type), .fd = fd, .flags = type)                     \
	X(get_lease, (int fd, int &type), (fd, type), .fd = fd)                                   \
	X(set_owner, (int fd, pid_t pid), (fd, pid), .fd = fd)                                    \
	X(quota, (int fd, int type, unsigned id, struct dqblk &limits), (fd, type, id, limits),   \
	  .fd = fd, .flags = type)                                                                \
	X(random, (void *buf, std::size_t len, std::size_t &done), (buf, len, done), .len = &len) \
	X(clock_now, (clockid_t id, struct timespec &t), (id, t), .flags = id)                    \
	X(clock_res, (clockid_t id, struct timespec &t), (id, t), .flags = id)                    \
	X(sleep_until, (clockid_t id, const struct timespec &t), (id, t), .flags = id)            \
	X(start_writeback, (int fd, off_t off, off_t len), (fd, off, len), .fd = fd)              \
	X(advise, (int fd, off_t off, off_t len, int advice), (fd, off, len, advice), .fd = fd)

#define VESK_IO_ENUM(name, ...) name,
enum class Call { VESK_IO_CALLS(VESK_IO_ENUM) };
#undef VESK_IO_ENUM

#define VESK_IO_NAME(name, ...) #name,
inline constexpr const char *call_names[] = {VESK_IO_CALLS(VESK_IO_NAME)};
#undef VESK_IO_NAME
inline constexpr int call_count = sizeof call_names / sizeof *call_names;
constexpr const char *call_name(Call c) { return call_names[static_cast<int>(c)]; }

// What a call acts on, for a hook to look at: the descriptor it works on
// or the directory of the path it names (the file written, for a copy), the
// second of each where it has two, open's and stat's flags, and the length
// asked for, which a hook may lower to have the call do less, as a system
// call may.
struct CallArgs {
	Call call;
	int fd = -1;
	const char *path = nullptr;
	int flags = 0;
	int fd2 = -1;
	const char *path2 = nullptr;
	std::size_t *len = nullptr;
};

class Io {
public:
	virtual ~Io() = default;
#define VESK_IO_DECLARE(name, parameters, ...) virtual int name parameters = 0;
	VESK_IO_CALLS(VESK_IO_DECLARE)
#undef VESK_IO_DECLARE
};

// An Io that passes every call on to another, with a hook before and after
// each, in the way of LevelDB's EnvWrapper: a test double or the
// fault-injecting build overrides the hooks, or only the calls it changes.
class IoWrapper : public Io {
public:
	explicit IoWrapper(Io &target) : target_(target) {}
	Io &target() const { return target_; }

	// Before each call: a nonzero code fails the call with it instead of
	// making it (a close is made all the same, as Linux frees the
	// descriptor of a failed close).
	virtual int before(const CallArgs &) { return 0; }
	// After each call, with the code it returns.
	virtual void after(const CallArgs &, int /*code*/) {}

#define VESK_IO_FORWARD(name, parameters, arguments, ...)                                \
	int name parameters override                                                       \
	{                                                                                  \
		return run(CallArgs{.call = Call::name, __VA_ARGS__},                      \
			   [&] { return target_.name arguments; });                        \
	}
	VESK_IO_CALLS(VESK_IO_FORWARD)
#undef VESK_IO_FORWARD

private:
	template <class F> int run(const CallArgs &args, F real)
	{
		const int fail = before(args);
		int code = 0;
		if (fail == 0 || args.call == Call::close)
			code = real();
		if (fail != 0)
			code = fail;
		after(args, code);
		return code;
	}

	Io &target_;
};

// The plain system calls.
Io &posix_io();

// The Io a build starts with; each build of the library links the one it
// wants (io_default.cc gives posix_io()).
Io &default_io();

// The Io in force for the whole process.
Io &io();

// Puts io in force (nullptr: the default again) and returns the one it
// replaces, forgetting what the mounts were found to do.  For tests: not to
// be called while another thread is inside the library.
Io *set_io(Io *io);

} // namespace vesk

#endif
