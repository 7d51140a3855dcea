// A database file that another process holds locked is not touched, unless
// locking is turned off with -N.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fd.h"
#include "harness.h"

namespace {

using support::Scratch;

// Another open file description of path, holding an exclusive flock: to
// flock, that is another holder, just as another process would be.
support::Fd lock(const std::string &path)
{
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	EXPECT_TRUE(fd) << path;
	EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
	return fd;
}

struct LockCase {
	const char *name;
	bool database; // a valid format 1 file, or bytes that are no database
	bool dash_n;
	const char *error; // "" for success
};

void PrintTo(const LockCase &c, std::ostream *os) { *os << c.name; }

class Locked : public testing::TestWithParam<LockCase> {};

TEST_P(Locked, FileHeldByAnotherProcess)
{
	const LockCase &c = GetParam();
	Scratch dir;
	const auto recs = fixture::records(100, 0, 16, 21);
	if (c.database)
		e2e::write_db(dir.file("db"), fixture::make(1, 512, recs));
	else
		fixture::write_file(dir.file("db"), std::vector<std::uint8_t>(600, 'x'));
	const auto before = e2e::snapshot(dir.file("db"));
	const support::Fd held = lock(dir.file("db"));

	std::vector<std::string> args = {"-h", dir.path(), "db"};
	if (c.dash_n)
		args.insert(args.begin(), "-N");
	auto r = e2e::run_tool({args, dir.path()});
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, e2e::upgrade_report("db", c.error));
		EXPECT_EQ(e2e::snapshot(dir.file("db")), before);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	fixture::Db out;
	ASSERT_EQ(e2e::decode_file(dir.file("db"), out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(fixture::flatten(out), recs);
}

constexpr const char *IN_USE = "database file is in use by another process";

const LockCase lock_cases[] = {
	{"refused", true, false, IN_USE},
	// The lock is taken before the content is read.
	{"refused_whatever_it_holds", false, false, IN_USE},
	{"upgraded_with_N", true, true, ""},
	{"read_with_N", false, true, "not a vesk database file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Locked, testing::ValuesIn(lock_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
