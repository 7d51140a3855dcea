/*
 * Drives the library inside the test's own process and stands between it and the system calls. A
 * Session opens an environment and one database handle, through which a test upgrades its files.
 * While a TestIo exists, the library's calls through Io reach it first: it asks the test's hook,
 * then either returns the hook's error or passes the call on to the POSIX implementation. The file
 * helpers write and decode database images to compare before and after.
 */
#include "support.h"

#include <gtest/gtest.h>

namespace support {

// EXPECT rather than ASSERT, which cannot return from a constructor: a failed step is recorded and
// the later ones still run.
Session::Session(const std::string &home, bool locking)
{
	EXPECT_EQ(vesk_env_create(&env_, 0), 0);
	if (!locking) {
		EXPECT_EQ(vesk_env_set_mutexlocks(env_, 0), 0);
	}
	EXPECT_EQ(vesk_env_open(env_, home.c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0), 0);
	EXPECT_EQ(vesk_create(&db_, env_, 0), 0);
}

Session::~Session()
{
	// The handle was created in the environment, so it is closed first.
	EXPECT_EQ(vesk_db_close(db_, 0), 0);
	EXPECT_EQ(vesk_env_close(env_, 0), 0);
}

int Session::upgrade(const std::string &file, std::uint32_t flags)
{
	// The library's code goes back unchecked, so a test can expect a failure as well as success.
	return vesk_db_upgrade(db_, file.c_str(), flags);
}

struct stat stat_of(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
	return st;
}

std::vector<std::uint8_t> write_db(const std::string &path, const fixture::Db &db)
{
	auto image = fixture::encode(db);
	fixture::write_file(path, image);
	return image;
}

fixture::Db decode_file(const std::string &path)
{
	fixture::Db db;
	auto image = fixture::read_file(path);
	std::string why = fixture::decode(image, db);
	EXPECT_EQ(why, "") << path;
	return db;
}

const char *op_name(Op op)
{
	// Indexed by the value of Op, so the order must match the enum: Op::copy is 4 and names[4] is
	// "copy".
	static const char *const names[] = {
		"open", "close", "pread", "pwrite", "copy", "fsync", "fstat", "stat",
		"readlink", "fchmod", "fchown", "get_flags", "set_flags", "xattrs", "acl",
		"rename", "unlink", "flock", "random",
	};
	return names[static_cast<int>(op)];
}

// Instances that overlap must be destroyed in reverse order, as each puts back the one it
// replaced.
TestIo::TestIo() : previous_(vesk::set_io(this)) {}

TestIo::~TestIo()
{
	vesk::set_io(previous_);
}

int TestIo::open_at(int dirfd, const char *path, int flags, mode_t mode)
{
	// Stored before the hook runs, so that before() can tell one kind of open from another.
	open_flags = flags;
	// The hook gives a positive errno and the caller gets it negated: EIO, 5, becomes -5.
	if (int e = hook(Op::open))
		return -e;
	return vesk::posix_io().open_at(dirfd, path, flags, mode);
}

int TestIo::close(int fd)
{
	int e = hook(Op::close);
	// Closed even when the hook asks for a failure, or the descriptor would leak; the hook's error
	// then hides the real result.
	int r = vesk::posix_io().close(fd);
	return e ? -e : r;
}

ssize_t TestIo::pread(int fd, void *buf, size_t len, off_t off)
{
	if (int e = hook(Op::pread))
		return -e;
	return vesk::posix_io().pread(fd, buf, len, off);
}

ssize_t TestIo::pwrite(int fd, const void *buf, size_t len, off_t off)
{
	if (int e = hook(Op::pwrite))
		return -e;
	return vesk::posix_io().pwrite(fd, buf, len, off);
}

ssize_t TestIo::copy_range(int in, off_t in_off, int out, off_t out_off, size_t len)
{
	if (int e = hook(Op::copy))
		return -e;
	return vesk::posix_io().copy_range(in, in_off, out, out_off, len);
}

int TestIo::fsync(int fd)
{
	if (int e = hook(Op::fsync))
		return -e;
	return vesk::posix_io().fsync(fd);
}

int TestIo::fstat(int fd, struct stat *st)
{
	if (int e = hook(Op::fstat))
		return -e;
	return vesk::posix_io().fstat(fd, st);
}

int TestIo::stat_at(int dirfd, const char *path, struct stat *st, int flags)
{
	if (int e = hook(Op::stat))
		return -e;
	return vesk::posix_io().stat_at(dirfd, path, st, flags);
}

ssize_t TestIo::readlink_at(int dirfd, const char *path, char *buf, size_t len)
{
	if (int e = hook(Op::readlink))
		return -e;
	return vesk::posix_io().readlink_at(dirfd, path, buf, len);
}

int TestIo::fchmod(int fd, mode_t mode)
{
	if (int e = hook(Op::fchmod))
		return -e;
	return vesk::posix_io().fchmod(fd, mode);
}

int TestIo::fchown(int fd, uid_t uid, gid_t gid)
{
	if (int e = hook(Op::fchown))
		return -e;
	return vesk::posix_io().fchown(fd, uid, gid);
}

int TestIo::get_flags(int fd, int *flags)
{
	if (int e = hook(Op::get_flags))
		return -e;
	return vesk::posix_io().get_flags(fd, flags);
}

int TestIo::set_flags(int fd, int flags)
{
	if (int e = hook(Op::set_flags))
		return -e;
	return vesk::posix_io().set_flags(fd, flags);
}

int TestIo::copy_xattrs(int from, int to)
{
	if (int e = hook(Op::xattrs))
		return -e;
	return vesk::posix_io().copy_xattrs(from, to);
}

int TestIo::copy_acl(int from, int to)
{
	if (int e = hook(Op::acl))
		return -e;
	return vesk::posix_io().copy_acl(from, to);
}

int TestIo::rename_at(int olddir, const char *oldname, int newdir, const char *newname)
{
	if (int e = hook(Op::rename))
		return -e;
	return vesk::posix_io().rename_at(olddir, oldname, newdir, newname);
}

int TestIo::unlink_at(int dirfd, const char *name)
{
	if (int e = hook(Op::unlink))
		return -e;
	return vesk::posix_io().unlink_at(dirfd, name);
}

int TestIo::flock(int fd, int op)
{
	if (int e = hook(Op::flock))
		return -e;
	return vesk::posix_io().flock(fd, op);
}

int TestIo::random(void *buf, size_t len)
{
	if (int e = hook(Op::random))
		return -e;
	// The hook's failure comes first. random_bytes must fill the whole buffer, since len is
	// reported as the count delivered.
	if (random_bytes) {
		random_bytes(buf, len);
		return static_cast<int>(len);
	}
	return vesk::posix_io().random(buf, len);
}

} // namespace support
