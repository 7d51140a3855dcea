/*
 * Wraps the calls of io(), which give a negative errno on failure, into functions that return 0 or
 * a positive errno. Each call goes through retry(), so an interrupted one is made again, and most
 * results then go through code(). The full reads and writes loop over short transfers on top of
 * that, and Fd owns a descriptor and closes it once.
 */
#include "sys.h"

#include <fcntl.h>
#include <limits.h>

#include <cerrno>

#include "io.h"

namespace vesk {

Fd &Fd::operator=(Fd &&other) noexcept
{
	// Without this test, assigning an Fd to itself would close the descriptor it is meant to keep.
	if (this != &other) {
		reset();
		fd_ = other.release();
	}
	return *this;
}

Fd::~Fd()
{
	reset();
}

// The caller owns the descriptor from here on; with -1 left behind, the destructor closes nothing.
int Fd::release()
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

// Linux frees the descriptor even when close fails, so a failure is neither
// retried nor reported: whatever mattered was flushed by fsync before.
void Fd::reset()
{
	if (fd_ >= 0)
		io().close(fd_);
	fd_ = -1;
}

namespace sys {
namespace {

// Calls f until it gives something other than -EINTR.
template <class F> auto retry(F f)
{
	// Takes f's own type, int or ssize_t, so a long byte count is not cut short.
	decltype(f()) r;
	do
		r = f();
	while (r == -EINTR);
	return r;
}

// -ENOSPC becomes ENOSPC, while a count such as 4096 becomes 0, so a caller that needs the count
// must take it before.
int code(long r)
{
	return r < 0 ? static_cast<int>(-r) : 0;
}

} // namespace

int open_at(int dirfd, const char *path, int flags, mode_t mode, Fd &out, unsigned resolve)
{
	int fd = retry([&] { return io().open_at(dirfd, path, flags, mode, resolve); });
	if (fd < 0)
		return -fd;
	// The move closes whatever out held before; on failure out keeps it.
	out = Fd(fd);
	return 0;
}

// Reaching the end of the file is no error: the result is 0 with got below len, so callers must
// compare the two. With 10 bytes left and len 16, got is 10.
int pread_full(int fd, std::uint8_t *buf, std::size_t len, off_t off,
	       std::size_t &got)
{
	got = 0;
	while (got < len) {
		ssize_t n = retry([&] {
			return io().pread(fd, buf + got, len - got, off + got);
		});
		if (n < 0)
			return static_cast<int>(-n);
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	return 0;
}

// After a failure, part of buf may already be in the file.
int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, off_t off)
{
	std::size_t done = 0;
	while (done < len) {
		ssize_t n = retry([&] {
			return io().pwrite(fd, buf + done, len - done, off + done);
		});
		if (n < 0)
			return static_cast<int>(-n);
		if (n == 0)
			return EIO; // no progress: never spin on it
		done += static_cast<std::size_t>(n);
	}
	return 0;
}

// Makes one copy, which may stop short of len, so callers loop on copied. A result of 0 with
// copied 0 means that in has nothing left at in_off.
int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
	       std::size_t &copied)
{
	ssize_t n = retry([&] { return io().copy_range(in, in_off, out, out_off, len); });
	copied = n > 0 ? static_cast<std::size_t>(n) : 0;
	return code(n);
}

int clone(int in, int out)
{
	return code(retry([&] { return io().clone(in, out); }));
}

int allocate(int fd, off_t off, off_t len)
{
	return code(retry([&] { return io().allocate(fd, off, len); }));
}

int truncate(int fd, off_t len)
{
	return code(retry([&] { return io().truncate(fd, len); }));
}

int fsync(int fd)
{
	return code(retry([&] { return io().fsync(fd); }));
}

int fstat(int fd, struct stat &st)
{
	return code(retry([&] { return io().fstat(fd, &st); }));
}

int stat(const char *path, struct stat &st)
{
	return code(retry([&] { return io().stat_at(AT_FDCWD, path, &st, 0); }));
}

int lstat(const char *path, struct stat &st)
{
	return code(retry([&] {
		return io().stat_at(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW);
	}));
}

int stat_at(int dirfd, const char *path, struct stat &st, int flags)
{
	return code(retry([&] { return io().stat_at(dirfd, path, &st, flags); }));
}

int readlink_at(int dirfd, const char *path, std::string &target)
{
	char buf[PATH_MAX];
	ssize_t n = retry([&] { return io().readlink_at(dirfd, path, buf, sizeof buf); });
	if (n < 0)
		return static_cast<int>(-n);
	// readlink cuts a long target without saying so, so a full buffer may hold only part of it.
	if (static_cast<std::size_t>(n) == sizeof buf)
		return ENAMETOOLONG;
	// The kernel adds no terminating zero, hence the explicit length.
	target.assign(buf, static_cast<std::size_t>(n));
	return 0;
}

int fchmod(int fd, mode_t mode)
{
	return code(retry([&] { return io().fchmod(fd, mode); }));
}

int fchown(int fd, uid_t uid, gid_t gid)
{
	return code(retry([&] { return io().fchown(fd, uid, gid); }));
}

int get_flags(int fd, int &flags)
{
	int r = retry([&] { return io().get_flags(fd, &flags); });
	// A file system that has no flags to give counts as one with none set; other errors are
	// returned.
	if (r == -ENOTTY || r == -ENOTSUP || r == -EINVAL || r == -ENOSYS) {
		flags = 0;
		return 0;
	}
	return code(r);
}

int set_flags(int fd, int flags)
{
	return code(retry([&] { return io().set_flags(fd, flags); }));
}

int copy_xattrs(int from, int to)
{
	return code(retry([&] { return io().copy_xattrs(from, to); }));
}

int copy_acl(int from, int to)
{
	return code(retry([&] { return io().copy_acl(from, to); }));
}

int rename_at(int olddir, const char *oldname, int newdir, const char *newname)
{
	return code(retry([&] {
		return io().rename_at(olddir, oldname, newdir, newname);
	}));
}

int unlink_at(int dirfd, const char *name)
{
	return code(retry([&] { return io().unlink_at(dirfd, name); }));
}

int flock(int fd, int op)
{
	return code(retry([&] { return io().flock(fd, op); }));
}

int random(void *buf, std::size_t len)
{
	auto *p = static_cast<std::uint8_t *>(buf);
	while (len > 0) {
		int n = retry([&] { return io().random(p, len); });
		if (n < 0)
			return -n;
		if (n == 0)
			return EIO;
		p += n;
		len -= static_cast<std::size_t>(n);
	}
	return 0;
}

// Only a hint to the kernel, so a failure is dropped; data that must last still needs fsync().
void start_writeback(int fd, off_t off, off_t len)
{
	retry([&] { return io().start_writeback(fd, off, len); });
}

void advise(int fd, off_t off, off_t len, int advice)
{
	retry([&] { return io().advise(fd, off, len, advice); });
}

} // namespace sys
} // namespace vesk
