// vesk_db_interrupt: a stop asked for, from another thread or a signal
// handler, is met at the next look of the upgrade or check running on the
// handle (or the next to begin): the call ends with EINTR, saying where it
// stopped, its temporary file or probe removed and the original as it was;
// after the swap it is too late, and the stop ends with that call.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

// About 36 MiB: several reads, and more than one of the kernel's pieces.
const std::vector<fixture::Record> &big_records()
{
	static const auto records = fixture::records(300000, 0, 100);
	return records;
}

// Old times with nanoseconds, which show a write; whole seconds, which do
// not, so that the bytes are summed before the copy and before the swap.
constexpr struct timespec NANOSECONDS[2] = {{1000000000, 5}, {1000000000, 5}};
constexpr struct timespec WHOLE_SECONDS[2] = {{1000000000, 0}, {1000000000, 0}};

// The original as a stop must leave it: its bytes, and its inode, mode and
// times as stat shows them (the access time aside, which a read may move).
struct Original {
	support::Bytes bytes;
	struct stat st;
};

Original original(const std::string &path)
{
	return {support::read_file(path), support::stat_of(path)};
}

void expect_as_it_was(const std::string &path, const Original &before)
{
	const Original now = original(path);
	EXPECT_TRUE(now.bytes == before.bytes) << path << "'s bytes changed";
	EXPECT_EQ(now.st.st_ino, before.st.st_ino);
	EXPECT_EQ(now.st.st_mode, before.st.st_mode);
	EXPECT_EQ(now.st.st_mtim.tv_sec, before.st.st_mtim.tv_sec);
	EXPECT_EQ(now.st.st_mtim.tv_nsec, before.st.st_mtim.tv_nsec);
	EXPECT_EQ(now.st.st_ctim.tv_sec, before.st.st_ctim.tv_sec);
	EXPECT_EQ(now.st.st_ctim.tv_nsec, before.st.st_ctim.tv_nsec);
}

bool is_temporary(int fd)
{
	const std::string path = support::path_of_fd(fd);
	return path.find(".vesk-upgrade.") != std::string::npos;
}

// A read of the original's data, not of its meta page.
bool reads_data(const vesk::CallArgs &args, const std::string &path)
{
	return args.call == Call::pread && *args.len >= (1u << 20) &&
	       support::path_of_fd(args.fd) == path;
}

struct Look {
	const char *name;
	std::uint32_t version;
	bool check;                // vesk_db_check with flags, else the upgrade
	std::uint32_t flags;
	const struct timespec *times;
	bool kernel_copy;          // false: copy_file_range is refused
	// The call before which the stop is asked for, and the calls that
	// would be the work going on after it.
	bool (*at)(const vesk::CallArgs &, const std::string &path, bool flushed);
	bool (*goes_on)(const vesk::CallArgs &, const std::string &path);
	const char *detail;
};

void PrintTo(const Look &l, std::ostream *os) { *os << l.name; }

bool moves_data(const vesk::CallArgs &args, const std::string &path)
{
	return args.call == Call::copy_range || reads_data(args, path);
}

bool swaps(const vesk::CallArgs &args, const std::string &)
{
	return args.call == Call::exchange || args.call == Call::rename || args.call == Call::link;
}

const Look looks[] = {
	{"rewrite", 1, false, 0, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while rewriting the records of db"},
	{"kernel_copy", 2, false, 0, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &, bool) { return a.call == Call::copy_range; },
	 moves_data, "stopped while copying the data pages of db"},
	{"copy_by_hand", 2, false, 0, NANOSECONDS, false,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while copying the data pages of db"},
	{"sum_before_the_copy", 2, false, 0, WHOLE_SECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while reading db for its checksum"},
	{"before_the_swap", 2, false, 0, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &, bool) {
		 return a.call == Call::fsync && is_temporary(a.fd);
	 },
	 swaps, "stopped before the new file replaced db"},
	{"sum_before_the_swap", 2, false, 0, WHOLE_SECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool flushed) {
		 return flushed && reads_data(a, p);
	 },
	 [](const vesk::CallArgs &a, const std::string &p) { return moves_data(a, p) || swaps(a, p); },
	 "stopped before the new file replaced db"},
	{"check_of_the_records", 1, true, 0, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while reading the data pages of db"},
	{"check_of_the_upgrade", 1, true, VESK_CHECK_UPGRADE, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while reading the data pages of db"},
	{"check_of_every_page", 2, true, VESK_CHECK_PAGES, NANOSECONDS, true,
	 [](const vesk::CallArgs &a, const std::string &p, bool) { return reads_data(a, p); },
	 moves_data, "stopped while reading the data pages of db"},
};

class Interrupt : public testing::TestWithParam<Look> {};

// Asked for from another thread in the instant before the call, the stop
// is met at the next look, and nothing of the work goes on after it.
TEST_P(Interrupt, StopsTheCallAtItsNextLook)
{
	const Look &l = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(l.version, 4096, big_records()));
	ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), l.times, 0), 0);
	const Original before = original(path);
	Session s(dir.path());
	bool asked = false, flushed = false;
	int after = 0, code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::copy_range && !l.kernel_copy)
				return EXDEV;
			if (asked) {
				after += l.goes_on(args, path);
			} else if (l.at(args, path, flushed)) {
				std::thread([&] { EXPECT_EQ(vesk_db_interrupt(s.db()), 0); }).join();
				asked = true;
			}
			flushed |= args.call == Call::fsync && is_temporary(args.fd);
			return 0;
		};
		code = l.check ? s.check(path, l.flags) : s.upgrade(path);
	}
	ASSERT_TRUE(asked) << "the call never came to the chosen point";
	EXPECT_EQ(code, EINTR) << s.report(code);
	EXPECT_TRUE(s.report(code).ends_with(std::string("(") + l.detail + ")\n")) << s.report(code);
	EXPECT_EQ(after, 0) << "the work went on after the stop was asked for";
	expect_as_it_was(path, before);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	// The stop ended with the call: the next one is not stopped.
	EXPECT_EQ(l.check ? s.check(path, l.flags) : s.upgrade(path), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupt, testing::ValuesIn(looks),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Once the new file is swapped in, the stop cannot undo it: the upgrade
// ends as done, and the stop with it.
TEST(InterruptAfterTheSwap, IsTooLateAndEndsWithTheCall)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(2, 4096, fixture::records(2000, 0, 40)));
	Session s(dir.path());
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::exchange) {
				EXPECT_EQ(vesk_db_interrupt(s.db()), 0);
			}
			return 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, 0) << s.report(code);
	EXPECT_EQ(support::check_upgraded(path, fixture::records(2000, 0, 40), 0), "");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	EXPECT_EQ(s.check(path, VESK_CHECK_PAGES), 0);
}

// Asked for between calls, the stop is for the next call to begin, and for
// that one alone: an upgrade meets it at its first look; a call that has no
// look to make (a file already current, a format 2 check of its meta page)
// ends as it would, and takes the stop with it.
TEST(InterruptBetweenCalls, StopsTheNextCallOnly)
{
	struct Case {
		const char *what;
		std::uint32_t version;
		bool check;
		int code; // of the call after the stop
	} cases[] = {
		{"an upgrade", 1, false, EINTR},
		{"an upgrade of a current file", 3, false, 0},
		{"a check of the meta page alone", 2, true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto records = fixture::records(20000, 0, 40);
		support::write_db(path, fixture::make(c.version, 4096, records));
		ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), NANOSECONDS, 0), 0);
		const Original before = original(path);
		Session s(dir.path());
		ASSERT_EQ(vesk_db_interrupt(s.db()), 0);
		int data = 0, code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				data += reads_data(args, path);
				return 0;
			};
			code = c.check ? s.check(path, 0) : s.upgrade(path);
		}
		EXPECT_EQ(code, c.code) << s.report(code);
		if (code == EINTR) {
			EXPECT_TRUE(s.report(code).ends_with(
				"(stopped while rewriting the records of db)\n"))
				<< s.report(code);
			EXPECT_EQ(data, 1) << "read on past its first look";
			expect_as_it_was(path, before);
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		// The later calls go on.
		EXPECT_EQ(s.upgrade(path), 0) << s.report(EINTR);
		EXPECT_EQ(support::check_upgraded(path, records, 0), "");
	}
}

TEST(InterruptArguments, ANullHandleIsEinval)
{
	EXPECT_EQ(vesk_db_interrupt(nullptr), EINVAL);
}

} // namespace
