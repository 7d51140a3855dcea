// What the library's in-process tests share: an opened environment, and an
// Io that can fail or disturb any operation.
#ifndef VESK_LIBRARY_TEST_SUPPORT_H
#define VESK_LIBRARY_TEST_SUPPORT_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "io.h"
#include "scratch.h"
#include "vesk.h"

namespace support {

// A private environment with a page buffer, home dir, and one database
// handle in it.
class Session {
public:
	explicit Session(const std::string &home, bool locking = true);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	int upgrade(const std::string &file, std::uint32_t flags = 0);
	vesk_env *env() const { return env_; }

private:
	vesk_env *env_ = nullptr;
	vesk_db *db_ = nullptr;
};

struct stat stat_of(const std::string &path);

// Writes db's image to path and returns the image.
std::vector<std::uint8_t> write_db(const std::string &path, const fixture::Db &db);

// Decodes the file strictly; fails the test when it is not valid.
fixture::Db decode_file(const std::string &path);

enum class Op {
	open, close, pread, pwrite, copy, fsync, fstat, stat, readlink,
	fchmod, fchown, get_flags, set_flags, xattrs, acl, rename, unlink, flock, random
};
const char *op_name(Op op);

// The real system calls, with a hook before each: a nonzero errno from it
// makes the operation fail with that errno instead of running (a close is
// still done, as Linux does).  In force for its lifetime.
class TestIo final : public vesk::Io {
public:
	std::function<int(Op)> before;
	// The flags of the open being made, for before() to look at.
	int open_flags = 0;
	// When set, gives what random returns in place of the system's bytes.
	std::function<void(void *, size_t)> random_bytes;

	TestIo();
	~TestIo() override;
	TestIo(const TestIo &) = delete;
	TestIo &operator=(const TestIo &) = delete;

	int open_at(int dirfd, const char *path, int flags, mode_t mode) override;
	int close(int fd) override;
	ssize_t pread(int fd, void *buf, size_t len, off_t off) override;
	ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) override;
	ssize_t copy_range(int in, off_t in_off, int out, off_t out_off,
			   size_t len) override;
	int fsync(int fd) override;
	int fstat(int fd, struct stat *st) override;
	int stat_at(int dirfd, const char *path, struct stat *st, int flags) override;
	ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t len) override;
	int fchmod(int fd, mode_t mode) override;
	int fchown(int fd, uid_t uid, gid_t gid) override;
	int get_flags(int fd, int *flags) override;
	int set_flags(int fd, int flags) override;
	int copy_xattrs(int from, int to) override;
	int copy_acl(int from, int to) override;
	int rename_at(int olddir, const char *oldname, int newdir,
		      const char *newname) override;
	int unlink_at(int dirfd, const char *name) override;
	int flock(int fd, int op) override;
	int random(void *buf, size_t len) override;

private:
	int hook(Op op) { return before ? before(op) : 0; }
	vesk::Io *previous_;
};

} // namespace support

#endif
