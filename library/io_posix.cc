/*
 * Passes file operations straight to Linux system calls and folds their two-part failure, -1 plus
 * errno, into one negative number. Callers reach it through the Io interface by way of posix_io(),
 * and no state is kept between calls.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio> // renameat

#include "io.h"

namespace vesk {
namespace {

template <class T> T result(T r)
{
	// errno is read before another call can overwrite it: openat() failing with ENOENT (2) gives
	// -2, a 512-byte read gives 512.
	return r < 0 ? -errno : r;
}

class PosixIo final : public Io {
public:
	int open_at(int dirfd, const char *path, int flags, mode_t mode) override
	{
		return result(::openat(dirfd, path, flags, mode));
	}
	int close(int fd) override
	{
		return result(::close(fd));
	}
	ssize_t pread(int fd, void *buf, size_t len, off_t off) override
	{
		return result(::pread(fd, buf, len, off));
	}
	ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) override
	{
		return result(::pwrite(fd, buf, len, off));
	}
	ssize_t copy_range(int in, off_t in_off, int out, off_t out_off,
			   size_t len) override
	{
		// The kernel advances these by-value offsets, not the descriptors' positions, so the
		// caller must add the returned count, which may be short of len.
		return result(::copy_file_range(in, &in_off, out, &out_off, len, 0));
	}
	int fsync(int fd) override
	{
		return result(::fsync(fd));
	}
	int fstat(int fd, struct stat *st) override
	{
		return result(::fstat(fd, st));
	}
	int stat_at(int dirfd, const char *path, struct stat *st, int flags) override
	{
		return result(::fstatat(dirfd, path, st, flags));
	}
	ssize_t readlink(const char *path, char *buf, size_t len) override
	{
		return result(::readlink(path, buf, len));
	}
	int fchmod(int fd, mode_t mode) override
	{
		return result(::fchmod(fd, mode));
	}
	int fchown(int fd, uid_t uid, gid_t gid) override
	{
		return result(::fchown(fd, uid, gid));
	}
	int rename_at(int olddir, const char *oldname, int newdir,
		      const char *newname) override
	{
		return result(::renameat(olddir, oldname, newdir, newname));
	}
	int unlink_at(int dirfd, const char *name) override
	{
		return result(::unlinkat(dirfd, name, 0));
	}
	int flock(int fd, int op) override
	{
		return result(::flock(fd, op));
	}
	int random(void *buf, size_t len) override
	{
		// Linux caps one getrandom() call below INT_MAX bytes, so the cast loses nothing.
		return static_cast<int>(result(::getrandom(buf, len, 0)));
	}
	int start_writeback(int fd, off_t off, off_t len) override
	{
		// Starts writing dirty pages without making them durable; that still takes fsync().
		return result(::sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE));
	}
	int advise(int fd, off_t off, off_t len, int advice) override
	{
		// The one call that returns its error rather than setting errno.
		return -::posix_fadvise(fd, off, len, advice);
	}
};

} // namespace

Io &posix_io()
{
	static PosixIo instance;
	return instance;
}

} // namespace vesk
