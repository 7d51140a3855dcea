// The I/O seam: every system call the library makes goes through the Io in
// force, so an in-process test can put its own in place (to fail the k-th
// call, say).  Each member returns the call's result, or -errno on failure;
// none retries EINTR, which sys.h does for all callers.
#ifndef VESK_IO_H
#define VESK_IO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

namespace vesk {

class Io {
public:
	virtual ~Io() = default;
	virtual int open_at(int dirfd, const char *path, int flags, mode_t mode) = 0;
	virtual int close(int fd) = 0;
	virtual ssize_t pread(int fd, void *buf, size_t len, off_t off) = 0;
	virtual ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) = 0;
	virtual ssize_t copy_range(int in, off_t in_off, int out, off_t out_off,
				   size_t len) = 0;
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

// The plain system calls.
Io &posix_io();

// The Io a build starts with; each build of the library links the one it
// wants (io_default.cc gives posix_io()).
Io &default_io();

// The Io in force for the whole process.
Io &io();

// Puts io in force (nullptr: the default again) and returns the one it
// replaces.  Not to be called while another thread is inside the library.
Io *set_io(Io *io);

} // namespace vesk

#endif
