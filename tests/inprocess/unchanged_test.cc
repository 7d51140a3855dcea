// Whether the original is still as it was read, looked at just before the
// swap: a file removed, renamed over or given an attribute meanwhile is
// found then, before any exchange; and where its times cannot show a
// write (whole seconds, or younger than the clock's tick), its bytes are
// summed as the upgrade reads them and again before the swap, and read for
// the sum alone only there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

bool flushes_the_new_file(const vesk::CallArgs &args)
{
	return args.call == Call::fsync &&
	       support::path_of_fd(args.fd).find(".vesk-upgrade.") != std::string::npos;
}

struct Meanwhile {
	const char *name;
	void (*change)(const std::string &path);
	const char *detail;
	std::vector<std::string> left; // in the directory afterwards
};

void PrintTo(const Meanwhile &m, std::ostream *os) { *os << m.name; }

const Meanwhile meanwhile[] = {
	{"removed", [](const std::string &p) { EXPECT_EQ(std::remove(p.c_str()), 0); },
	 "db was removed during the upgrade", {}},
	{"renamed_over",
	 [](const std::string &p) {
		 support::write_file(p + ".new", support::Bytes{'n', 'e', 'w'});
		 EXPECT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
	 },
	 "another file took the name db during the upgrade", {"db"}},
	{"appended",
	 [](const std::string &p) {
		 support::Fd w(::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
		 EXPECT_EQ(::write(w.get(), "zz", 2), 2);
	 },
	 "db was written to during the upgrade", {"db"}},
	{"given_an_attribute",
	 [](const std::string &p) { EXPECT_EQ(::setxattr(p.c_str(), "user.k", "v", 1, 0), 0); },
	 "db's attributes changed during the upgrade (its change time moved)", {"db"}},
};

class BeforeTheSwap : public testing::TestWithParam<Meanwhile> {};

TEST_P(BeforeTheSwap, AChangeIsFoundAndNothingIsExchanged)
{
	const Meanwhile &m = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	Session s(dir.path());
	int swaps = 0;
	support::Bytes left;
	int code;
	{
		support::TestIo io;
		// A writer in this very process would wait on its lease.
		io.leases = false;
		io.hook = [&](const vesk::CallArgs &args) {
			swaps += args.call == Call::exchange || args.call == Call::rename;
			if (flushes_the_new_file(args)) {
				m.change(path);
				if (!m.left.empty())
					left = support::read_file(path);
			}
			return 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, VESK_CHANGED);
	EXPECT_TRUE(s.report(code).ends_with("(" + std::string(m.detail) + ")\n")) << s.report(code);
	EXPECT_EQ(swaps, 0);
	EXPECT_EQ(dir.entries(), m.left);
	if (!m.left.empty()) {
		EXPECT_EQ(support::read_file(path), left);
	}
}

INSTANTIATE_TEST_SUITE_P(Changes, BeforeTheSwap, testing::ValuesIn(meanwhile),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The real calls, but the original's times, looked at by any name or
// descriptor, stay those given, as on a file system whose clock does not
// move within its tick; and the bytes read from it are counted.
class StillTimes final : public vesk::IoWrapper {
public:
	StillTimes(const std::string &path, const struct timespec &times)
		: IoWrapper(vesk::posix_io()), path_(path), times_(times), previous_(vesk::set_io(this))
	{
		const struct stat st = support::stat_of(path);
		dev_ = st.st_dev;
		ino_ = st.st_ino;
	}
	~StillTimes() override { vesk::set_io(previous_); }
	std::size_t read = 0;
	std::function<void(const vesk::CallArgs &)> hook;

	// Where times cannot tell, leases may not be had either: a writer in
	// this very process would wait on one.
	int before(const vesk::CallArgs &args) override
	{
		if (hook)
			hook(args);
		return support::no_lease(args);
	}

	int fstat(int fd, struct stat &st) override { return still(IoWrapper::fstat(fd, st), st); }
	int stat(int dirfd, const char *path, int flags, struct stat &st) override
	{
		return still(IoWrapper::stat(dirfd, path, flags, st), st);
	}
	int pread(int fd, void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		const int code = IoWrapper::pread(fd, buf, len, off, done);
		struct stat st;
		if (code == 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
			read += done;
		return code;
	}

private:
	int still(int code, struct stat &st) const
	{
		if (code == 0 && st.st_dev == dev_ && st.st_ino == ino_)
			st.st_mtim = st.st_ctim = times_;
		return code;
	}

	std::string path_;
	struct timespec times_;
	dev_t dev_ = 0;
	ino_t ino_ = 0;
	vesk::Io *previous_;
};

struct timespec seconds_ago(double ago, bool whole)
{
	struct timespec now;
	::clock_gettime(CLOCK_REALTIME, &now);
	const std::int64_t ns = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec -
				std::int64_t(ago * 1e9);
	struct timespec t = {static_cast<time_t>(ns / 1000000000),
			     whole ? 0 : static_cast<long>(ns % 1000000000)};
	if (!whole && t.tv_nsec == 0)
		t.tv_nsec = 1;
	return t;
}

struct Times {
	const char *name;
	double ago;
	bool whole;
};

void PrintTo(const Times &t, std::ostream *os) { *os << t.name; }

const Times times[] = {
	{"whole_seconds", 1000000, true},
	{"younger_than_the_tick", 1.5, false},
};

class TimesThatCannotTell
	: public testing::TestWithParam<std::tuple<Times, std::uint32_t, bool>> {};

TEST_P(TimesThatCannotTell, TheBytesDo)
{
	const Times &t = std::get<0>(GetParam());
	const std::uint32_t version = std::get<1>(GetParam());
	const bool written = std::get<2>(GetParam());
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(20000, 0, 40);
	support::write_db(path, fixture::make(version, 4096, recs));
	Session s(dir.path());
	support::Bytes changed;
	int code;
	{
		StillTimes io(path, seconds_ago(t.ago, t.whole));
		io.hook = [&](const vesk::CallArgs &args) {
			if (written && flushes_the_new_file(args) && changed.empty()) {
				support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
				EXPECT_EQ(::pwrite(w.get(), "zz", 2, 3 * 4096 + 100), 2);
				changed = support::read_file(path);
			}
		};
		code = s.upgrade(path);
	}
	if (!written) {
		EXPECT_EQ(code, 0) << s.report(code);
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	} else {
		EXPECT_EQ(code, VESK_CHANGED);
		EXPECT_TRUE(s.report(code).ends_with(
			"(db's bytes changed during the upgrade, its times did not show it)\n"))
			<< s.report(code);
		EXPECT_EQ(support::read_file(path), changed);
	}
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(
	, TimesThatCannotTell,
	testing::Combine(testing::ValuesIn(times), testing::Values(1u, 2u), testing::Bool()),
	[](const auto &param_info) {
		return std::string(std::get<0>(param_info.param).name) + "_format" +
		       std::to_string(std::get<1>(param_info.param)) +
		       (std::get<2>(param_info.param) ? "_written" : "_unchanged");
	});

// A format 2 file of 4 GiB, holes but for its first pages: where its times
// cannot tell, its sum reads its data alone, twice, not its holes; and
// zeros written into a hole meanwhile are a change, though they read as
// the hole did.
TEST(SparseTimesThatCannotTell, HolesAreSummedUnread)
{
	for (const bool written : {false, true}) {
		SCOPED_TRACE(written ? "zeros written into a hole" : "unchanged");
		Scratch dir;
		const std::string path = dir.file("db");
		constexpr std::uint32_t page_size = 65536;
		constexpr std::uint32_t pages = (std::uint64_t(4) << 30) / page_size;
		auto image = fixture::encode(fixture::make(2, page_size, fixture::records(10)));
		fixture::poke32(image, 12, pages);
		fixture::seal(image);
		support::write_file(path, image);
		ASSERT_EQ(::truncate(path.c_str(), off_t(pages) * page_size), 0);
		if (support::data_ranges(path).size() != 1u)
			GTEST_SKIP() << "the scratch file system keeps no holes";
		Session s(dir.path());
		std::size_t read;
		int code;
		{
			StillTimes io(path, seconds_ago(1000000, true));
			bool done = false;
			io.hook = [&](const vesk::CallArgs &args) {
				if (written && !done && flushes_the_new_file(args)) {
					done = true;
					support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
					const support::Bytes zeros(page_size, 0);
					EXPECT_EQ(::pwrite(w.get(), zeros.data(), page_size, 8 * off_t(page_size)),
						  ssize_t(page_size));
				}
			};
			code = s.upgrade(path);
			read = io.read;
		}
		EXPECT_LE(read, 4 * image.size()) << "the holes were read";
		if (written) {
			EXPECT_EQ(code, VESK_CHANGED) << s.report(code);
			EXPECT_EQ(support::data_ranges(path).size(), 2u);
		} else {
			EXPECT_EQ(code, 0) << s.report(code);
			EXPECT_EQ(support::data_ranges(path).size(), 1u);
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// A file renamed over the original between the last look at its name and
// the reading of its bytes is found by the descriptor read, however alike
// the bytes: nothing is exchanged.
TEST(BytesReadAgain, ANameTakenBeforeTheyAreReadIsFound)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(2000, 0, 40)));
	const auto image = support::read_file(path);
	support::write_file(dir.file("copy"), image);
	Session s(dir.path());
	int swaps = 0, code;
	{
		StillTimes io(path, seconds_ago(1000000, true));
		bool flushed = false, renamed = false;
		io.hook = [&](const vesk::CallArgs &args) {
			swaps += args.call == Call::exchange || args.call == Call::rename;
			flushed |= flushes_the_new_file(args);
			if (flushed && !renamed && args.call == Call::open &&
			    std::string(args.path) == "db") {
				renamed = true;
				EXPECT_EQ(std::rename(dir.file("copy").c_str(), path.c_str()), 0);
			}
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, VESK_CHANGED);
	EXPECT_TRUE(s.report(code).ends_with("(another file took the name db during the upgrade)\n"))
		<< s.report(code);
	EXPECT_EQ(swaps, 0);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// Where the times can tell, format 2's data pages go across unread: the
// kernel copies them, and nothing sums them.
TEST(TimesThatTell, LeaveFormat2DataUnread)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(20000, 0, 40);
	support::write_db(path, fixture::make(2, 4096, recs));
	ASSERT_GT(support::stat_of(path).st_size, 1 << 20);
	Session s(dir.path());
	std::size_t read;
	{
		StillTimes io(path, seconds_ago(100, false));
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		read = io.read;
	}
	EXPECT_LE(read, 65536u) << "more than the meta page was read";
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
}

// An original changed in the instant before the exchange that cannot be
// put back keeps a name of its own, but never one that holds something
// already: where the name drawn is taken, it stays under the temporary
// name, which the report gives.
TEST(ChangedOriginal, NeverTakesANameThatIsTaken)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(200, 0, 40)));
	support::set_mtime(path, 1000000000);
	const std::string taken = ".db.vesk-changed.AAAAAA";
	const support::Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
	support::write_file(dir.file(taken), theirs);
	Session s(dir.path());
	int code;
	{
		support::TestIo io;
		// The writer, in this very process, would wait on its lease.
		io.leases = false;
		// Every name drawn is AAAAAA; the file id is not all zero.
		io.random_bytes = [](void *buf, std::size_t len) {
			std::memset(buf, len == 6 ? 0 : 0x5a, len);
		};
		int exchanges = 0;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call != Call::exchange)
				return 0;
			if (exchanges++ > 0)
				return EIO; // the exchange back
			support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
			EXPECT_EQ(::pwrite(w.get(), "zz", 2, 4096 + 200), 2);
			return 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, EIO);
	EXPECT_EQ(support::read_file(dir.file(taken)), theirs);
	const std::string kept = ".db.vesk-upgrade.AAAAAA";
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{taken, kept, "db"}));
	EXPECT_NE(s.report(code).find("the changed original is " + kept), std::string::npos)
		<< s.report(code);
	const auto bytes = support::read_file(dir.file(kept));
	EXPECT_EQ(support::text_at(bytes, 4096 + 200, 2), "zz");
}

// A changed original that cannot be put back keeps a name of its own in
// the short form where the long one is too long; where no name can be
// drawn for it, it stays under the temporary name; either way the report
// says where it is, and a name given it is flushed to the directory.
TEST(ChangedOriginal, IsKeptUnderANameTheReportGives)
{
	const struct {
		const char *name;
		std::string base;
		int failing_draw; // of the names drawn for it, this one fails (0: none)
		const char *kept; // a pattern
	} cases[] = {
		{"long_name", std::string(240, 'n'), 0, R"(\.vesk-changed\.[A-Za-z0-9]{6})"},
		{"no_name_drawn", "db", 1, R"(\.db\.vesk-upgrade\.[A-Za-z0-9]{6})"},
		{"long_name_and_no_short_one_drawn", std::string(240, 'n'), 2,
		 R"(\.vesk-upgrade\.[A-Za-z0-9]{6})"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		const std::string path = dir.file(c.base);
		support::write_db(path, fixture::make(1, 4096, fixture::records(200, 0, 40)));
		support::set_mtime(path, 1000000000);
		Session s(dir.path());
		int code;
		bool renamed = false, flushed = false;
		{
			support::TestIo io;
			// The writer, in this very process, would wait on its lease.
			io.leases = false;
			int exchanges = 0, draws = 0;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::random && exchanges > 1 && ++draws == c.failing_draw)
					return EIO;
				// Tried, made or not: a directory flushed after it is
				// looked for only where the name was given.
				if (args.call == Call::rename)
					renamed = true;
				struct stat st;
				if (args.call == Call::fsync && renamed && ::fstat(args.fd, &st) == 0 &&
				    S_ISDIR(st.st_mode))
					flushed = true;
				if (args.call != Call::exchange)
					return 0;
				if (exchanges++ > 0)
					return EIO; // the exchange back
				support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
				EXPECT_EQ(::pwrite(w.get(), "zz", 2, 4096 + 200), 2);
				return 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, EIO);
		auto names = dir.entries();
		ASSERT_EQ(names.size(), 2u);
		std::erase(names, c.base);
		ASSERT_EQ(names.size(), 1u);
		EXPECT_TRUE(std::regex_match(names[0], std::regex(c.kept))) << names[0];
		EXPECT_EQ(flushed, std::string(c.kept).find("upgrade") == std::string::npos);
		EXPECT_NE(s.report(code).find("the changed original is " + names[0]), std::string::npos)
			<< s.report(code);
		const auto bytes = support::read_file(dir.file(names[0]));
		EXPECT_EQ(support::text_at(bytes, 4096 + 200, 2), "zz");
	}
}

} // namespace
