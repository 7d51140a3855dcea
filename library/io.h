// The I/O seam: every system call the library makes goes through the Io in
// force, so an in-process test can put its own in place (to fail the k-th
// call, say).  Each member returns the call's result, or -errno on failure;
// none retries EINTR, which sys.h does for all callers.
//
// A new call is added here (a member of Io, its Call and name, its
// forwarding in IoWrapper), in io_posix.cc and in sys.h; the test doubles
// and the fault-injecting build need no change.
#ifndef VESK_IO_H
#define VESK_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace vesk {

class Io {
public:
	virtual ~Io() = default;
	// resolve as openat2's (RESOLVE_NO_SYMLINKS: no link anywhere on path
	// is followed, ELOOP where there is one); 0 is openat.
	virtual int open_at(int dirfd, const char *path, int flags, mode_t mode,
			    unsigned resolve) = 0;
	virtual int close(int fd) = 0;
	virtual ssize_t pread(int fd, void *buf, size_t len, off_t off) = 0;
	virtual ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) = 0;
	virtual ssize_t copy_range(int in, off_t in_off, int out, off_t out_off,
				   size_t len) = 0;
	// The whole of in shared into the empty out (FICLONE), where the file
	// system shares extents.
	virtual int clone(int in, int out) = 0;
	// fallocate mode 0: the range's blocks reserved, the size grown to its
	// end; and ftruncate.
	virtual int allocate(int fd, off_t off, off_t len) = 0;
	virtual int truncate(int fd, off_t len) = 0;
	virtual int fsync(int fd) = 0;
	virtual int fstat(int fd, struct stat *st) = 0;
	// flags as fstatat's: 0 follows a final link, AT_SYMLINK_NOFOLLOW does not.
	virtual int stat_at(int dirfd, const char *path, struct stat *st, int flags) = 0;
	// As readlinkat's; an empty path with an O_PATH descriptor of the link
	// reads that very link.
	virtual ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t len) = 0;
	virtual int fchmod(int fd, mode_t mode) = 0;
	virtual int fchown(int fd, uid_t uid, gid_t gid) = 0;
	// The inode flags of chattr (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS).
	virtual int get_flags(int fd, int *flags) = 0;
	virtual int set_flags(int fd, int flags) = 0;
	// Gives to every extended attribute of from, ACLs aside, that
	// /etc/xattr.conf does not say to skip and that to lacks or holds with
	// another value.
	virtual int copy_xattrs(int from, int to) = 0;
	// Makes to's POSIX access ACL exactly from's: none where from has none.
	virtual int copy_acl(int from, int to) = 0;
	virtual int rename_at(int olddir, const char *oldname, int newdir,
			      const char *newname) = 0;
	virtual int unlink_at(int dirfd, const char *name) = 0;
	virtual int flock(int fd, int op) = 0;
	virtual int random(void *buf, size_t len) = 0;

	// Hints for speed only, which change no result: start the write-back of
	// a range (an fsync still follows), and posix_fadvise.  A seam that
	// leaves them out loses nothing but speed.
	virtual int start_writeback(int /*fd*/, off_t /*off*/, off_t /*len*/) { return 0; }
	virtual int advise(int /*fd*/, off_t /*off*/, off_t /*len*/, int /*advice*/) { return 0; }
};

// The calls of Io, in its order, as IoWrapper names them to its hooks.
enum class Call {
	open, close, pread, pwrite, copy_range, clone, allocate, truncate, fsync, fstat,
	stat, readlink, fchmod, fchown, get_flags, set_flags, xattrs, acl, rename,
	unlink, flock, random, writeback, advise,
};
inline constexpr const char *call_names[] = {
	"open",	    "close",  "pread",	  "pwrite",   "copy_range", "clone",  "allocate",
	"truncate", "fsync",  "fstat",	  "stat",     "readlink",   "fchmod", "fchown",
	"getflags", "setflags", "xattrs", "acl",      "rename",	    "unlink", "flock",
	"random",   "writeback", "advise",
};
static_assert(sizeof call_names / sizeof *call_names == static_cast<int>(Call::advise) + 1);
constexpr const char *call_name(Call c) { return call_names[static_cast<int>(c)]; }

// What a call acts on, for a hook to look at: the descriptor it works on or
// the directory of the path it names (the file written, for a copy), the
// second of each where it has two, and open's flags.
struct CallArgs {
	Call call;
	int fd = -1;
	const char *path = nullptr;
	int flags = 0;
	int fd2 = -1;
	const char *path2 = nullptr;
};

// An Io that passes every call on to another, with a hook before and after
// each, in the way of LevelDB's EnvWrapper: a test double or the
// fault-injecting build overrides the hooks, or only the calls it changes.
class IoWrapper : public Io {
public:
	explicit IoWrapper(Io &target) : target_(target) {}
	Io &target() const { return target_; }

	// Before each call: a nonzero errno fails the call with it instead of
	// making it (a close is made all the same, as Linux frees the
	// descriptor of a failed close).
	virtual int before(const CallArgs &) { return 0; }
	// After each call, with what it returns (-errno on failure).
	virtual void after(const CallArgs &, long /*result*/) {}

	int open_at(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve) override
	{
		return run({Call::open, dirfd, path, flags},
			   [&] { return target_.open_at(dirfd, path, flags, mode, resolve); });
	}
	int close(int fd) override
	{
		const CallArgs args{Call::close, fd};
		int fail = before(args);
		int r = target_.close(fd);
		if (fail != 0)
			r = -fail;
		after(args, r);
		return r;
	}
	ssize_t pread(int fd, void *buf, size_t len, off_t off) override
	{
		return run({Call::pread, fd}, [&] { return target_.pread(fd, buf, len, off); });
	}
	ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) override
	{
		return run({Call::pwrite, fd}, [&] { return target_.pwrite(fd, buf, len, off); });
	}
	ssize_t copy_range(int in, off_t in_off, int out, off_t out_off, size_t len) override
	{
		return run({Call::copy_range, out, nullptr, 0, in},
			   [&] { return target_.copy_range(in, in_off, out, out_off, len); });
	}
	int clone(int in, int out) override
	{
		return run({Call::clone, out, nullptr, 0, in}, [&] { return target_.clone(in, out); });
	}
	int allocate(int fd, off_t off, off_t len) override
	{
		return run({Call::allocate, fd}, [&] { return target_.allocate(fd, off, len); });
	}
	int truncate(int fd, off_t len) override
	{
		return run({Call::truncate, fd}, [&] { return target_.truncate(fd, len); });
	}
	int fsync(int fd) override
	{
		return run({Call::fsync, fd}, [&] { return target_.fsync(fd); });
	}
	int fstat(int fd, struct stat *st) override
	{
		return run({Call::fstat, fd}, [&] { return target_.fstat(fd, st); });
	}
	int stat_at(int dirfd, const char *path, struct stat *st, int flags) override
	{
		return run({Call::stat, dirfd, path, flags},
			   [&] { return target_.stat_at(dirfd, path, st, flags); });
	}
	ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t len) override
	{
		return run({Call::readlink, dirfd, path},
			   [&] { return target_.readlink_at(dirfd, path, buf, len); });
	}
	int fchmod(int fd, mode_t mode) override
	{
		return run({Call::fchmod, fd}, [&] { return target_.fchmod(fd, mode); });
	}
	int fchown(int fd, uid_t uid, gid_t gid) override
	{
		return run({Call::fchown, fd}, [&] { return target_.fchown(fd, uid, gid); });
	}
	int get_flags(int fd, int *flags) override
	{
		return run({Call::get_flags, fd}, [&] { return target_.get_flags(fd, flags); });
	}
	int set_flags(int fd, int flags) override
	{
		return run({Call::set_flags, fd}, [&] { return target_.set_flags(fd, flags); });
	}
	int copy_xattrs(int from, int to) override
	{
		return run({Call::xattrs, to, nullptr, 0, from},
			   [&] { return target_.copy_xattrs(from, to); });
	}
	int copy_acl(int from, int to) override
	{
		return run({Call::acl, to, nullptr, 0, from},
			   [&] { return target_.copy_acl(from, to); });
	}
	int rename_at(int olddir, const char *oldname, int newdir,
		      const char *newname) override
	{
		return run({Call::rename, olddir, oldname, 0, newdir, newname},
			   [&] { return target_.rename_at(olddir, oldname, newdir, newname); });
	}
	int unlink_at(int dirfd, const char *name) override
	{
		return run({Call::unlink, dirfd, name},
			   [&] { return target_.unlink_at(dirfd, name); });
	}
	int flock(int fd, int op) override
	{
		return run({Call::flock, fd}, [&] { return target_.flock(fd, op); });
	}
	int random(void *buf, size_t len) override
	{
		return run({Call::random}, [&] { return target_.random(buf, len); });
	}
	int start_writeback(int fd, off_t off, off_t len) override
	{
		return run({Call::writeback, fd},
			   [&] { return target_.start_writeback(fd, off, len); });
	}
	int advise(int fd, off_t off, off_t len, int advice) override
	{
		return run({Call::advise, fd}, [&] { return target_.advise(fd, off, len, advice); });
	}

private:
	template <class F> auto run(const CallArgs &args, F real) -> decltype(real())
	{
		decltype(real()) r;
		if (int fail = before(args))
			r = -fail;
		else
			r = real();
		after(args, static_cast<long>(r));
		return r;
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
// replaces.  For tests: not to be called while another thread is inside the
// library.
Io *set_io(Io *io);

} // namespace vesk

#endif
