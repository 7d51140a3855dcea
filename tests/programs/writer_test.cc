// A writer that changes the original during its upgrade: one that opens it
// for writing meanwhile (the lease the upgrade holds tells of it), or any
// other change (the original is looked at again before the swap).  Neither
// may be lost to the rename.  The tool is stopped as soon as its temporary
// file appears, the original changed, and the tool let go on; an open for
// writing waits in the kernel until the tool lets its lease go, and then
// lands on the original at its name.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fd.h"
#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;

struct Change {
	const char *name;
	void (*change)(const std::string &path);
	const char *detail; // what the report says changed
	// What an open for writing (which waits on the tool's lease) does to
	// the bytes, once it has gone on; null for any other change.
	void (*lands)(support::Bytes &bytes) = nullptr;
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

// Waits for a file whose name begins with prefix to be made in the watched
// directory.
bool made(int inotify, const std::string &prefix)
{
	alignas(inotify_event) char buf[4096];
	for (;;) {
		pollfd p = {inotify, POLLIN, 0};
		if (::poll(&p, 1, 60000) != 1)
			return false;
		ssize_t n = ::read(inotify, buf, sizeof buf);
		if (n <= 0)
			return false;
		for (char *at = buf; at < buf + n;) {
			auto *e = reinterpret_cast<inotify_event *>(at);
			if (e->len > 0 && std::string(e->name).starts_with(prefix))
				return true;
			at += sizeof *e + e->len;
		}
	}
}

class Writer : public testing::TestWithParam<std::tuple<Change, bool>> {};

TEST_P(Writer, ChangingTheOriginalDuringItsUpgradeKeepsTheChange)
{
	const auto &[change, no_locking] = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	// About 36 MiB: the upgrade takes long enough to be caught in the middle.
	support::write_db(path, fixture::make(1, 4096, fixture::records(300000, 0, 100)));
	support::Fd inotify(::inotify_init1(IN_CLOEXEC));
	ASSERT_TRUE(inotify);
	ASSERT_GE(::inotify_add_watch(inotify.get(), dir.path().c_str(), IN_CREATE), 0);

	std::vector<std::string> args = {"-h", dir.path(), "db"};
	if (no_locking)
		args.insert(args.begin(), "-N");
	support::Process tool(support::tool_command({args, dir.path()}));
	ASSERT_TRUE(made(inotify.get(), ".db.vesk-upgrade.")) << "no temporary file appeared";
	tool.send(SIGSTOP);
	ASSERT_TRUE(support::wait_until([&] { return tool.state() == 'T'; }));
	ASSERT_EQ(dir.entries().size(), 2u) << "the upgrade was over before the writer came";
	std::thread writer([c = change, &path] { c.change(path); });
	if (change.lands != nullptr) {
		EXPECT_TRUE(support::wait_until([&] { return support::lease_breaking(path); }))
			<< "the writer's open did not wait on the tool's lease";
	} else {
		writer.join();
	}
	const auto changed = support::snapshot(path);
	tool.send(SIGCONT);
	auto r = tool.wait();
	if (writer.joinable())
		writer.join();

	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report("db", "database file changed during the upgrade",
						 change.detail));
	const auto now = support::snapshot(path);
	if (change.lands != nullptr) {
		// The writer's open went on to the original, and its write is
		// there, under the name.
		auto bytes = changed.bytes;
		change.lands(bytes);
		EXPECT_EQ(now.ino, changed.ino);
		EXPECT_EQ(now.bytes, bytes);
	} else {
		EXPECT_EQ(now, changed);
	}
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

const Change changes[] = {
	// Into bytes of the meta page that format 1 leaves unread, so that the
	// file stays sound wherever the upgrade has got to.
	{"written_in_place", [](const std::string &p) {
		 support::Fd fd(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
		 ASSERT_TRUE(fd);
		 ASSERT_EQ(::pwrite(fd.get(), "zz", 2, 2000), 2);
	 },
	 "another process opened db for writing during the upgrade",
	 [](support::Bytes &b) { b[2000] = b[2001] = 'z'; }},
	{"appended_to", [](const std::string &p) {
		 support::Fd fd(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
		 ASSERT_TRUE(fd);
		 std::vector<char> page(4096, 0);
		 ASSERT_EQ(::write(fd.get(), page.data(), page.size()), 4096);
	 },
	 "another process opened db for writing during the upgrade",
	 [](support::Bytes &b) { b.insert(b.end(), 4096, 0); }},
	{"mode_changed", [](const std::string &p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); },
	 "db's owner, group or mode changed during the upgrade"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Writer,
			 testing::Combine(testing::ValuesIn(changes), testing::Bool()),
			 [](const auto &param_info) {
				 return std::string(std::get<0>(param_info.param).name) +
					(std::get<1>(param_info.param) ? "_with_N" : "");
			 });

} // namespace
