// The lease on the original: held from before the first read to the end of
// an upgrade, looked at as the copy goes, and let go at once by a check.
// An open for writing that does not wait (O_NONBLOCK) breaks a lease all
// the same, so this very process can stand for another writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "process.h"
#include "scratch.h"

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

// 0 where path opens for writing at once, else why not.
int open_for_writing(const std::string &path)
{
	support::Fd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	return fd ? 0 : errno;
}

struct Holding {
	const char *name;
	bool check; // vesk_db_check with VESK_CHECK_UPGRADE, else the upgrade
	std::uint32_t version;
	int meanwhile;    // what an open for writing meets while it runs
	int code;         // what it returns then
};

void PrintTo(const Holding &h, std::ostream *os) { *os << h.name; }

class Lease : public testing::TestWithParam<Holding> {};

// Once the temporary file or the probe is named, the lease was taken (or,
// for a check, let go); when the call is over, it is let go.
TEST_P(Lease, IsHeldWhileTheUpgradeRunsAndLetGoWhenItEnds)
{
	const Holding &h = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image =
		support::write_db(path, fixture::make(h.version, 4096, fixture::records(200, 0, 40)));
	Session s(dir.path());
	int meanwhile = -1, code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::random && meanwhile == -1)
				meanwhile = open_for_writing(path);
			return 0;
		};
		code = h.check ? s.check(path, VESK_CHECK_UPGRADE) : s.upgrade(path);
	}
	EXPECT_EQ(meanwhile, h.meanwhile) << std::strerror(meanwhile);
	EXPECT_EQ(code, h.code) << s.report(code);
	if (h.code == VESK_CHANGED) {
		EXPECT_TRUE(s.report(code).ends_with(
			"(another process opened db for writing during the upgrade)\n"))
			<< s.report(code);
	}
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	EXPECT_EQ(open_for_writing(path), 0);
}

const Holding holdings[] = {
	{"upgrade_format1", false, 1, EWOULDBLOCK, VESK_CHANGED},
	{"upgrade_format2", false, 2, EWOULDBLOCK, VESK_CHANGED},
	{"check_format1", true, 1, 0, 0},
	{"check_format2", true, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Lease, testing::ValuesIn(holdings),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

volatile sig_atomic_t sigio_count = 0;

extern "C" void count_sigio(int) { sigio_count = sigio_count + 1; }

// Another process's open for writing, which waits on the lease: the kernel
// would signal the lease's holder (SIGIO, which kills by default), and must
// find nobody to signal.
TEST(BrokenLease, SignalsNobody)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(1, 4096, fixture::records(200, 0, 40)));
	struct sigaction count = {}, before;
	count.sa_handler = count_sigio;
	ASSERT_EQ(::sigaction(SIGIO, &count, &before), 0);
	sigio_count = 0;
	Session s(dir.path());
	std::optional<support::Process> writer;
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::random && !writer) {
				support::Command opens;
				opens.program = "/bin/sh";
				opens.argv = {"sh", "-c", ": 1<>\"$0\"", path};
				writer.emplace(opens);
				EXPECT_TRUE(support::wait_until([&] { return support::lease_breaking(path); }));
			}
			return 0;
		};
		code = s.upgrade(path);
	}
	ASSERT_TRUE(writer);
	const auto r = writer->wait();
	::sigaction(SIGIO, &before, nullptr);
	EXPECT_EQ(code, VESK_CHANGED) << s.report(code);
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(sigio_count, 0);
	EXPECT_EQ(support::read_file(path), image);
}

struct Copy {
	const char *name;
	std::uint32_t version;
	bool kernel_copy; // false: copy_file_range is refused, the bytes go by hand
};

void PrintTo(const Copy &c, std::ostream *os) { *os << c.name; }

class BrokenLease : public testing::TestWithParam<Copy> {};

// An open for writing made while the data goes across is seen at the next
// point where progress is told, not only at the swap: the writer's open
// waits no longer than that.
TEST_P(BrokenLease, StopsTheCopyAtTheNextLook)
{
	const Copy &c = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	// About 36 MiB: several of the kernel's pieces, many reads.
	const auto image =
		support::write_db(path, fixture::make(c.version, 4096, fixture::records(300000, 0, 100)));
	// An old time with nanoseconds: nothing is read for a sum first.
	const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
	ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
	Session s(dir.path());
	int data = 0, after = 0, code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::copy_range && !c.kernel_copy)
				return EXDEV;
			const bool moves_data = args.call == Call::copy_range ||
						(args.call == Call::pread && *args.len >= (1u << 20) &&
						 support::path_of_fd(args.fd) == path);
			if (!moves_data)
				return 0;
			if (data++ == 0) {
				EXPECT_EQ(open_for_writing(path), EWOULDBLOCK);
				// Past the time after which progress is told again.
				std::this_thread::sleep_for(std::chrono::milliseconds(150));
			} else {
				after++;
			}
			return 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, VESK_CHANGED);
	EXPECT_TRUE(s.report(code).ends_with(
		"(another process opened db for writing during the upgrade)\n"))
		<< s.report(code);
	EXPECT_EQ(after, 0) << "the data went on across after the lease broke";
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// Where whole seconds cannot show a write, the bytes are summed before the
// copy and again before the swap: an open for writing during either sum
// stops it at the next look, as it stops a copy.
TEST(BrokenLease, StopsEachSumAtTheNextLook)
{
	for (const bool second : {false, true}) {
		SCOPED_TRACE(second ? "the sum before the swap" : "the sum before the copy");
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image =
			support::write_db(path, fixture::make(2, 4096, fixture::records(300000, 0, 100)));
		const struct timespec whole[2] = {{1000000000, 0}, {1000000000, 0}};
		ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), whole, 0), 0);
		Session s(dir.path());
		bool flushed = false;
		int data = 0, after = 0, code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				flushed |= args.call == Call::fsync &&
					   support::path_of_fd(args.fd).find(".vesk-upgrade.") !=
						   std::string::npos;
				if (args.call != Call::pread || *args.len < (1u << 20) ||
				    support::path_of_fd(args.fd) != path || flushed != second)
					return 0;
				if (data++ == 0) {
					EXPECT_EQ(open_for_writing(path), EWOULDBLOCK);
					std::this_thread::sleep_for(std::chrono::milliseconds(150));
				} else {
					after++;
				}
				return 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, VESK_CHANGED);
		EXPECT_TRUE(s.report(code).ends_with(
			"(another process opened db for writing during the upgrade)\n"))
			<< s.report(code);
		EXPECT_GT(data, 0);
		EXPECT_EQ(after, 0) << "the sum went on after the lease broke";
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

const Copy copies[] = {
	{"rewrite", 1, true},
	{"kernel_copy", 2, true},
	{"copy_by_hand", 2, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, BrokenLease, testing::ValuesIn(copies),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
