// A database file that another process holds locked is not touched, unless
// locking is turned off with -N; nor one that another process holds open
// for writing, whose writes would go on into a file no name holds, -N or
// not.  vesk_inspect -u says the same.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "fd.h"
#include "files.h"
#include "scratch.h"
#include "tool.h"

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

enum class Hold { lock, descriptor, mapping };

struct LockCase {
	const char *name;
	Hold hold;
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
	support::write_db(dir.file("db"), fixture::make(1, 512, recs));
	const auto before = support::snapshot(dir.file("db"));
	support::Fd held;
	std::optional<support::OpenWriter> writer;
	if (c.hold == Hold::lock)
		held = lock(dir.file("db"));
	else
		writer.emplace(dir.file("db"), c.hold == Hold::mapping);
	ASSERT_EQ(writer ? writer->unavailable() : "", "");

	std::vector<std::string> args = {"-h", dir.path(), "db"};
	if (c.dash_n)
		args.insert(args.begin(), "-N");
	auto r = support::run_tool({args, dir.path()});
	args.insert(args.begin(), "-u");
	auto inspected = support::run(support::inspect_command(args, dir.path()));
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		// The holder, this test's process, named as /proc names it.
		const std::string me = support::this_process();
		const std::string detail =
			c.hold == Hold::lock ? "locked by " + me : me + " has db open for writing";
		EXPECT_EQ(r.err, support::upgrade_report("db", c.error, detail));
		EXPECT_EQ(support::snapshot(dir.file("db")), before);
		EXPECT_EQ(inspected.exit_code, 2) << support::describe(inspected);
		EXPECT_EQ(inspected.err,
			  "vesk_inspect: db: " + std::string(c.error) + " (" + detail + ")\n");
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	fixture::Db out;
	ASSERT_EQ(support::decode_file(dir.file("db"), out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(fixture::flatten(out), recs);
}

constexpr const char *IN_USE = "database file is in use by another process";

// What the lock does with any content is the library's, tested in process.
const LockCase lock_cases[] = {
	{"refused", Hold::lock, false, IN_USE},
	{"upgraded_with_N", Hold::lock, true, ""},
	{"open_for_writing", Hold::descriptor, false, IN_USE},
	{"open_for_writing_with_N", Hold::descriptor, true, IN_USE},
	{"mapped_writable_its_descriptor_closed", Hold::mapping, false, IN_USE},
	{"mapped_writable_with_N", Hold::mapping, true, IN_USE},
};

INSTANTIATE_TEST_SUITE_P(Cases, Locked, testing::ValuesIn(lock_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A writer that /proc does not show to the caller (another user's
// process) is still refused, and the report says only that it is there.
TEST(UnseenWriter, IsAnotherProcessThatProcDoesNotShow)
{
	const support::User me{support::USER_A, support::GROUP_A, {support::GROUP_A}},
		other{support::USER_B, support::GROUP_B, {support::GROUP_B, support::GROUP_SHARED}};
	for (const support::User &user : {me, other})
		if (std::string why = support::cannot_run_as(user); !why.empty())
			GTEST_SKIP() << why;
	Scratch top;
	const std::string dir = top.file("mine"), path = dir + "/db";
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chown(dir.c_str(), me.uid, me.gid), 0);
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	ASSERT_EQ(::chown(path.c_str(), me.uid, support::GROUP_SHARED), 0);
	ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
	const auto before = support::snapshot(path);
	support::Command holds;
	holds.program = "/bin/sh";
	holds.argv = {"sh", "-c", "exec 3<>\"$0\"; exec sleep 60", path};
	holds.user = other;
	support::Process writer(holds);
	// Its descriptor 3 may be one it was born with, until the shell opens
	// the file there.
	const std::string its_fd = "/proc/" + std::to_string(writer.pid()) + "/fd/3";
	ASSERT_TRUE(support::wait_until([&] {
		char target[4096];
		const ssize_t n = ::readlink(its_fd.c_str(), target, sizeof target);
		return n > 0 && std::string(target, std::size_t(n)) == path;
	}));

	support::ToolRun run{{"-h", dir, "db"}, dir};
	run.user = me;
	const auto r = support::run_tool(run);
	const auto inspected =
		support::run(support::inspect_command({"-u", "-h", dir, "db"}, dir, me));
	writer.send(SIGKILL);
	writer.wait();
	const std::string detail = "another process has db open for writing";
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report("db", IN_USE, detail));
	EXPECT_EQ(inspected.err, "vesk_inspect: db: " + std::string(IN_USE) + " (" + detail + ")\n");
	EXPECT_EQ(support::snapshot(path), before);
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
}

// Where the kernel gives the caller no lease (another user's file, to a
// caller without CAP_LEASE) the upgrade goes on without one, a writer that
// holds the file open unseen, and vesk_inspect -u says so.
struct NoLeaseCase {
	const char *name;
	std::optional<support::User> caller; // none: root without CAP_LEASE
	const char *error;                   // "" for success
	const char *detail = "";
};

void PrintTo(const NoLeaseCase &c, std::ostream *os) { *os << c.name; }

class NoLease : public testing::TestWithParam<NoLeaseCase> {};

// Root as a service may run, with every capability but the lease's.
support::Command without_cap_lease(support::Command c)
{
	c.argv.at(0) = c.program;
	c.argv.insert(c.argv.begin(), {"setpriv", "--bounding-set=-lease", "--"});
	c.program = "/usr/bin/setpriv";
	return c;
}

TEST_P(NoLease, TheUpgradeGoesOnWithoutOne)
{
	const NoLeaseCase &c = GetParam();
	if (c.caller) {
		if (std::string why = support::cannot_run_as(*c.caller); !why.empty())
			GTEST_SKIP() << why;
	} else if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
		GTEST_SKIP() << "dropping CAP_LEASE needs root and setpriv";
	}
	Scratch top;
	// A directory the group may write, and a file of another user in it
	// that the group may write.
	const std::string dir = top.file("shared"), path = dir + "/db";
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chown(dir.c_str(), support::USER_B, support::GROUP_SHARED), 0);
	ASSERT_EQ(::chmod(dir.c_str(), 0775), 0);
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const auto recs = fixture::records(100, 0, 16, 21);
	support::write_db(path, fixture::make(1, 512, recs));
	ASSERT_EQ(::chown(path.c_str(), support::USER_B, support::GROUP_SHARED), 0);
	ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
	const auto before = support::snapshot(path);
	const support::OpenWriter writer(path, false);
	ASSERT_EQ(writer.unavailable(), "");

	support::ToolRun run{{"-h", dir, "db"}, dir};
	run.user = c.caller;
	support::Command tool = support::tool_command(run),
			 inspect = support::inspect_command({"-u", "-h", dir, "db"}, dir, c.caller),
			 json = support::inspect_command({"-uj", "-h", dir, "db"}, dir, c.caller);
	if (!c.caller) {
		tool = without_cap_lease(tool);
		inspect = without_cap_lease(inspect);
		json = without_cap_lease(json);
	}
	const auto inspected = support::run(inspect), as_json = support::run(json);
	const auto r = support::run(tool);
	if (*c.error) {
		// Past the lease, to what this caller meets next.
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, support::upgrade_report("db", c.error, c.detail));
		EXPECT_EQ(support::snapshot(path), before);
		EXPECT_EQ(inspected.err, "vesk_inspect: db: " + std::string(c.error) + " (" +
						 c.detail + ")\n");
		return;
	}
	EXPECT_EQ(inspected.exit_code, 1) << support::describe(inspected);
	EXPECT_TRUE(inspected.out.ends_with(", would be upgraded; no lease (another user's file): a "
					    "writer that holds it open would not be seen\n"))
		<< inspected.out;
	EXPECT_TRUE(as_json.out.ends_with(", \"no_lease\": \"another user's file\"}\n")) << as_json.out;
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	fixture::Db out;
	ASSERT_EQ(support::decode_file(path, out), "");
	EXPECT_EQ(fixture::flatten(out), recs);
}

const NoLeaseCase no_lease_cases[] = {
	{"root_without_cap_lease", std::nullopt, ""},
	// A normal user in the file's group may read it, but never give the new
	// file another owner.
	{"another_users_file_in_a_group_of_mine",
	 support::User{support::USER_A, support::GROUP_A, {support::GROUP_A, support::GROUP_SHARED}},
	 "Operation not permitted", "giving the new file owner 40002"},
};

INSTANTIATE_TEST_SUITE_P(Cases, NoLease, testing::ValuesIn(no_lease_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
