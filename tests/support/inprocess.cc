#include "inprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "files.h"

namespace support {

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
	EXPECT_EQ(vesk_db_close(db_, 0), 0);
	EXPECT_EQ(vesk_env_close(env_, 0), 0);
}

int Session::upgrade(const std::string &file, std::uint32_t flags)
{
	return vesk_db_upgrade(db_, file.c_str(), flags);
}

int Session::check(const std::string &file, std::uint32_t flags, vesk_file_info *info)
{
	return vesk_db_check(db_, file.c_str(), flags, info);
}

std::string Session::report(int code) const
{
	// The buffer and its size are sure to be complete only after fclose, so the string is built
	// after it. The buffer is then the caller's to free.
	char *text = nullptr;
	std::size_t size = 0;
	FILE *stream = ::open_memstream(&text, &size);
	EXPECT_NE(stream, nullptr);
	vesk_db_set_error_stream(db_, stream);
	vesk_db_report_error(db_, code, "upgrade");
	std::fclose(stream);
	vesk_db_set_error_stream(db_, nullptr);
	std::string line(text, size);
	std::free(text);
	return line;
}

// It wraps the system's Io, not the one in force before, so an outer TestIo's hook does not run
// for calls made through an inner one.
TestIo::TestIo() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}

TestIo::~TestIo()
{
	vesk::set_io(previous_);
}

int TestIo::before(const vesk::CallArgs &args)
{
	if (int code = leases ? 0 : no_lease(args))
		return code;
	return hook ? hook(args) : 0;
}

int no_lease(const vesk::CallArgs &args)
{
	return args.call == vesk::Call::set_lease && args.flags == F_RDLCK ? EINVAL : 0;
}

int TestIo::random(void *buf, std::size_t len, std::size_t &done)
{
	if (!random_bytes)
		return IoWrapper::random(buf, len, done);
	// This path goes round IoWrapper::random, so the hook is asked here; otherwise a test could
	// not fail the call while it also supplies the bytes.
	if (int code = before({vesk::Call::random}))
		return code;
	random_bytes(buf, len);
	done = len;
	return 0;
}

struct stat stat_of(const std::string &path)
{
	struct stat st{};
	EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
	return st;
}

fixture::Db decoded(const std::string &path)
{
	fixture::Db db;
	EXPECT_EQ(decode_file(path, db), "") << path;
	return db;
}

std::string path_of_fd(int fd)
{
	char buf[4096];
	const std::string link = "/proc/self/fd/" + std::to_string(fd);
	// readlink adds no terminating null, so the length has to come from n.
	const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
	return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A descriptor without a path gives "", which holds neither name, so a flock on it counts as one
// of the database file.
bool locks_the_file(const vesk::CallArgs &args)
{
	const std::string path = path_of_fd(args.fd);
	return args.call == vesk::Call::flock && path.find(".vesk-upgrade.") == std::string::npos &&
	       path.find(".vesk-check.") == std::string::npos;
}

void PrintTo(const Left &l, std::ostream *os)
{
	*os << l.name << " (kind " << l.kind << ", " << l.size << " bytes)";
}

std::vector<Left> leftovers(vesk_db *db, const std::string &file)
{
	std::vector<Left> found;
	const int code = vesk_db_leftovers(
		db, file.c_str(),
		[](void *arg, const vesk_leftover *l) {
			static_cast<std::vector<Left> *>(arg)->push_back({l->name, l->size, l->kind});
			return 0;
		},
		&found);
	EXPECT_EQ(code, 0) << (vesk_db_detail(db) ? vesk_db_detail(db) : "");
	// Sorted so that a test can compare the whole list, whatever order the library reported it in.
	std::sort(found.begin(), found.end(),
		  [](const Left &a, const Left &b) { return a.name < b.name; });
	return found;
}

int with_db_as(const User &user, const std::function<int(vesk_db *)> &fn, std::string &why)
{
	return as_user(
		user,
		[&] {
			vesk_env *env = nullptr;
			vesk_db *db = nullptr;
			// Stays 252 unless all three steps succeed. They run after the change of ids, so the
			// environment is opened with the user's rights.
			int code = 252;
			if (vesk_env_create(&env, 0) == 0 &&
			    vesk_env_open(env, "/", VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0) == 0 &&
			    vesk_create(&db, env, 0) == 0)
				code = fn(db);
			vesk_db_close(db, 0);
			vesk_env_close(env, 0);
			return code;
		},
		why);
}

} // namespace support
