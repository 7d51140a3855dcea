// For tests that call the library in their own process, through vesk.h and
// the I/O seam: an opened environment, and an Io that can fail or disturb
// any call.
#ifndef SUPPORT_INPROCESS_H
#define SUPPORT_INPROCESS_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "fixture.h"
#include "fs/io.h"
#include "process.h"
#include "vesk.h"

namespace support {

// A private environment with a page buffer in home, and one database handle
// in it.
class Session {
public:
	explicit Session(const std::string &home, bool locking = true);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	int upgrade(const std::string &file, std::uint32_t flags = 0);
	int check(const std::string &file, std::uint32_t flags, vesk_file_info *info = nullptr);
	// The database handle's report of code, as "MESSAGE: TEXT (DETAIL)"
	// with "upgrade" for the message.
	std::string report(int code) const;
	vesk_env *env() const { return env_; }
	vesk_db *db() const { return db_; }

private:
	vesk_env *env_ = nullptr;
	vesk_db *db_ = nullptr;
};

// The real system calls with a hook before each: a nonzero errno from it
// fails the call with that errno instead (a close is still made, as Linux
// does).  In force for its lifetime.
class TestIo final : public vesk::IoWrapper {
public:
	std::function<int(const vesk::CallArgs &)> hook;
	// When set, gives what random returns in place of the system's bytes.
	std::function<void(void *, std::size_t)> random_bytes;
	// false: no lease is given, as on a file system without leases (see
	// no_lease()).
	bool leases = true;

	TestIo();
	~TestIo() override;
	TestIo(const TestIo &) = delete;
	TestIo &operator=(const TestIo &) = delete;

	int before(const vesk::CallArgs &args) override;
	int random(void *buf, std::size_t len, std::size_t &done) override;

private:
	vesk::Io *previous_;
};

// EINVAL for the library's request of a lease, as a file system without
// leases refuses it; 0 for any other call.  A writer in the test's own
// process, whose open would wait on the lease this process holds, is then
// met by what the upgrade looks at without a lease.
int no_lease(const vesk::CallArgs &args);

struct stat stat_of(const std::string &path);

// What vesk_db_leftovers() hands over for a file: name and kind, by name.
struct Left {
	std::string name;
	std::uint64_t size;
	int kind;
	bool operator==(const Left &) const = default;
};
void PrintTo(const Left &l, std::ostream *os);
// Fails the test where the call fails.
std::vector<Left> leftovers(vesk_db *db, const std::string &file);

// The path the kernel gives the descriptor fd, "" where it gives none.
std::string path_of_fd(int fd);

// Is the call a lock of the database file itself, not of a file the
// library makes beside it?
bool locks_the_file(const vesk::CallArgs &args);

// The file decoded strictly; fails the test when it is not valid.
fixture::Db decoded(const std::string &path);

// as_user() (process.h) with a database handle of a private environment for fn, and
// 252 where the handle cannot be had.
int with_db_as(const User &user, const std::function<int(vesk_db *)> &fn, std::string &why);

} // namespace support

#endif
