// Whether the original is still as it was read, looked at just before the
// swap: a file removed, renamed over or given an attribute meanwhile is
// found then, before any exchange; a file younger than the clock's tick is
// looked at again once the tick is out, so that its times show every write
// after; and where its times cannot show a write even so (whole seconds, a
// network's, a tick too long to wait), its bytes are summed as the upgrade
// reads them and again before the swap, and read for the sum alone only
// there.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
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
// move within its tick; and the bytes read from it are counted.  Where
// coarse is set, that is the kernel's coarse clock, of the tick given,
// which a sleep moves on to the time slept until at once, and stamp()
// gives the original its time, as a write does; where mtime is, that is
// the modification time shown, the other the change time alone; where
// fs_type is, the original's file system claims that type.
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
	// A nonzero code it gives fails the call.
	std::function<int(const vesk::CallArgs &)> fail;
	std::optional<std::int64_t> coarse; // ns
	std::optional<struct timespec> mtime;
	std::int64_t tick = 4'000'000;
	long fs_type = 0;
	int sleeps = 0;

	void stamp() { times_ = {time_t(*coarse / 1000000000), long(*coarse % 1000000000)}; }

	// Where times cannot tell, leases may not be had either: a writer in
	// this very process would wait on one.
	int before(const vesk::CallArgs &args) override
	{
		if (hook)
			hook(args);
		if (fail)
			if (int code = fail(args))
				return code;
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
		if (code == 0 && original(fd))
			read += done;
		return code;
	}
	int fstatfs(int fd, struct statfs &st) override
	{
		const int code = IoWrapper::fstatfs(fd, st);
		if (code == 0 && fs_type != 0 && original(fd))
			st.f_type = fs_type;
		return code;
	}
	int clock_now(clockid_t id, struct timespec &t) override
	{
		if (!coarse || id != CLOCK_REALTIME_COARSE)
			return IoWrapper::clock_now(id, t);
		if (int code = before({.call = Call::clock_now, .flags = id}))
			return code;
		t = {time_t(*coarse / 1000000000), long(*coarse % 1000000000)};
		return 0;
	}
	int clock_res(clockid_t id, struct timespec &t) override
	{
		if (!coarse || id != CLOCK_REALTIME_COARSE)
			return IoWrapper::clock_res(id, t);
		if (int code = before({.call = Call::clock_res, .flags = id}))
			return code;
		t = {0, long(tick)};
		return 0;
	}
	int sleep_until(clockid_t id, const struct timespec &t) override
	{
		if (!coarse)
			return IoWrapper::sleep_until(id, t);
		if (int code = before({.call = Call::sleep_until, .flags = id}))
			return code;
		sleeps++;
		coarse = std::max(*coarse, std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec);
		return 0;
	}

private:
	bool original(int fd) const
	{
		struct stat st;
		return ::fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
	}
	int still(int code, struct stat &st) const
	{
		if (code == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
			st.st_mtim = st.st_ctim = times_;
			if (mtime)
				st.st_mtim = *mtime;
		}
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
	long fs_type; // claimed by the original's file system (0: its own)
};

void PrintTo(const Times &t, std::ostream *os) { *os << t.name; }

const Times times[] = {
	{"whole_seconds", 1000000, true, 0},
	// Through a network or FUSE an attribute cache may hide another
	// host's write: waiting out this host's tick proves nothing there.
	{"younger_than_the_tick_over_a_network", 1.5, false, NFS_SUPER_MAGIC},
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
		io.fs_type = t.fs_type;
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

// A file just written, its times those of the coarse clock now: the
// upgrade waits for the clock to pass them before it reads a byte, so that
// a write in what was their tick moves them, and reads the bytes once;
// where the file is written again in the next tick while it waits, or where
// waiting cannot serve, the bytes are summed as before, and a write that
// leaves the times as they were is found by them.  A file whose change
// time alone is in the tick is not waited for: an attribute given it in
// that tick is found by the attributes.
enum class When {
	never,
	before_the_first_read,
	at_the_flush,
	at_the_flush_unstamped, // as a clock set back may leave a time
	attribute_at_the_flush,
	while_waiting_and_at_the_flush,
};

struct Fresh {
	const char *name;
	long fs_type;
	std::int64_t tick, ahead; // ns: the clock's, and the times' ahead of it
	When when;
	int sleeps;
	const char *detail; // nullptr: upgraded
	bool changed_alone = false; // the modification time an hour old
};

void PrintTo(const Fresh &f, std::ostream *os) { *os << f.name; }

constexpr const char *BY_TIMES = "db was written to during the upgrade";
constexpr const char *BY_BYTES = "db's bytes changed during the upgrade, its times did not show it";
constexpr const char *BY_ATTRIBUTES =
	"db's extended attributes, ACL or flags changed during the upgrade";

const Fresh fresh[] = {
	{"waited_unchanged", EXT4_SUPER_MAGIC, 4000000, 0, When::never, 1, nullptr},
	{"waited_written_before_the_first_read", EXT4_SUPER_MAGIC, 4000000, 0,
	 When::before_the_first_read, 1, BY_TIMES},
	{"waited_written_at_the_flush", EXT4_SUPER_MAGIC, 4000000, 0, When::at_the_flush, 1,
	 BY_TIMES},
	{"stamped_a_little_ahead_of_the_clock", TMPFS_MAGIC, 4000000, 3000000, When::at_the_flush, 1,
	 BY_TIMES},
	{"written_again_in_the_next_tick", EXT4_SUPER_MAGIC, 4000000, 0,
	 When::while_waiting_and_at_the_flush, 1, BY_BYTES},
	{"over_a_network", NFS_SUPER_MAGIC, 4000000, 0, When::at_the_flush, 0, BY_BYTES},
	{"through_fuse", FUSE_SUPER_MAGIC, 4000000, 0, When::at_the_flush, 0, BY_BYTES},
	{"a_tick_too_long_to_wait", EXT4_SUPER_MAGIC, 20000000, 0, When::at_the_flush, 0, BY_BYTES},
	{"times_far_ahead_of_the_clock", EXT4_SUPER_MAGIC, 4000000, 1000000000,
	 When::at_the_flush_unstamped, 0, BY_BYTES},
	{"changed_alone_unchanged", EXT4_SUPER_MAGIC, 4000000, 0, When::never, 0, nullptr, true},
	{"changed_alone_given_an_attribute", EXT4_SUPER_MAGIC, 4000000, 0,
	 When::attribute_at_the_flush, 0, BY_ATTRIBUTES, true},
};

class JustWritten : public testing::TestWithParam<std::tuple<Fresh, std::uint32_t>> {};

TEST_P(JustWritten, AWriteInItsTickIsFound)
{
	const Fresh &f = std::get<0>(GetParam());
	const std::uint32_t version = std::get<1>(GetParam());
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(20000, 0, 40);
	support::write_db(path, fixture::make(version, 4096, recs));
	const off_t size = support::stat_of(path).st_size;
	struct timespec now;
	::clock_gettime(CLOCK_REALTIME_COARSE, &now);
	std::int64_t clock = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
	clock += clock % 1000000000 == 0; // times of whole seconds are another matter
	Session s(dir.path());
	support::Bytes changed;
	int code, sleeps;
	std::size_t read;
	{
		StillTimes io(path, {time_t((clock + f.ahead) / 1000000000),
				     long((clock + f.ahead) % 1000000000)});
		io.coarse = clock;
		io.tick = f.tick;
		io.fs_type = f.fs_type;
		if (f.changed_alone)
			io.mtime = seconds_ago(3600, false);
		bool slept = false, first_read = true;
		char writes = '0';
		const auto write = [&](bool stamped) {
			support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
			const char bytes[] = {'z', ++writes};
			EXPECT_EQ(::pwrite(w.get(), bytes, 2, 3 * 4096 + 100), 2);
			if (stamped)
				io.stamp();
			changed = support::read_file(path);
		};
		io.hook = [&](const vesk::CallArgs &args) {
			const bool reads = args.call == Call::pread && first_read;
			if (reads)
				first_read = false;
			if (f.when == When::before_the_first_read && reads)
				write(true);
			if (f.when == When::while_waiting_and_at_the_flush) {
				// Once the clock has moved on: in the tick after the file's.
				if (slept && args.call == Call::clock_now && args.flags == CLOCK_REALTIME_COARSE) {
					slept = false;
					write(true);
				}
				slept |= args.call == Call::sleep_until;
			}
			if (f.when == When::attribute_at_the_flush && flushes_the_new_file(args)) {
				EXPECT_EQ(::setxattr(path.c_str(), "user.k", "v", 1, 0), 0);
				io.stamp();
				changed = support::read_file(path);
			} else if (f.when != When::never && f.when != When::before_the_first_read &&
				   flushes_the_new_file(args)) {
				write(f.when != When::at_the_flush_unstamped);
			}
		};
		code = s.upgrade(path);
		sleeps = io.sleeps;
		read = io.read;
	}
	EXPECT_EQ(sleeps, f.sleeps);
	if (f.detail == nullptr) {
		EXPECT_EQ(code, 0) << s.report(code);
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		EXPECT_LT(read, std::size_t(size) + 65536) << "the bytes were read again";
	} else {
		EXPECT_EQ(code, VESK_CHANGED) << s.report(code);
		EXPECT_TRUE(s.report(code).ends_with("(" + std::string(f.detail) + ")\n"))
			<< s.report(code);
		EXPECT_EQ(support::read_file(path), changed);
	}
	if (f.when == When::attribute_at_the_flush) {
		char value[2] = {};
		EXPECT_EQ(::getxattr(path.c_str(), "user.k", value, sizeof value), 1);
	}
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(, JustWritten,
			 testing::Combine(testing::ValuesIn(fresh), testing::Values(1u, 2u)),
			 [](const auto &param_info) {
				 return std::string(std::get<0>(param_info.param).name) + "_format" +
					std::to_string(std::get<1>(param_info.param));
			 });

// Each call of the wait that fails fails the upgrade before a byte is
// read: the original is left as it was, and nothing beside it.
TEST(JustWrittenWaitFailing, LeavesTheOriginal)
{
	const struct {
		const char *name;
		Call call;
		bool after_the_sleep;
	} cases[] = {
		{"fstatfs", Call::fstatfs, false},
		{"clock_res", Call::clock_res, false},
		{"clock_now", Call::clock_now, false},
		{"sleep_until", Call::sleep_until, false},
		{"fstat_after_the_sleep", Call::fstat, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, fixture::make(1, 4096, fixture::records(200)));
		struct timespec now;
		::clock_gettime(CLOCK_REALTIME_COARSE, &now);
		now.tv_nsec += now.tv_nsec == 0;
		Session s(dir.path());
		int code, preads = 0;
		{
			StillTimes io(path, now);
			io.coarse = std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
			io.fs_type = EXT4_SUPER_MAGIC;
			bool slept = false;
			io.fail = [&](const vesk::CallArgs &args) {
				preads += args.call == Call::pread;
				const bool coarse_clock = args.call != Call::clock_now ||
							  args.flags == CLOCK_REALTIME_COARSE;
				const bool failing = args.call == c.call && coarse_clock &&
						     slept == c.after_the_sleep;
				slept |= args.call == Call::sleep_until;
				return failing ? EIO : 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, EIO) << s.report(code);
		EXPECT_EQ(preads, 0);
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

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
