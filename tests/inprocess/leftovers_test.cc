// What an upgrade or a check that died leaves beside the file: each kind
// made as a run that failed at the right moment leaves it, then listed,
// and removed by the next upgrade only where it holds nothing the file
// does not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "mount.h"
#include "scratch.h"

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

// How a leftover comes about: the original (format and records) and what
// fails during its upgrade or check.  The temporary file cannot be removed
// after the failure, so it stays, as after a crash at that moment.
struct Making {
	const char *name;
	std::uint32_t version;
	std::size_t records;
	Call fails;	   // the first call of this kind fails with EIO
	int skip = 0;	   // after this many of its kind went through
	bool check = false; // the leftover of a check (-u), not of an upgrade
	int kind;	   // what it is then
	bool removed;	   // by the next upgrade
};

void PrintTo(const Making &m, std::ostream *os) { *os << m.name; }

const Making makings[] = {
	// The meta page is written last: a new file cut short has none.
	{"partial_format1", 1, 60000, Call::pwrite, 1, false, VESK_LEFTOVER_PARTIAL, true},
	{"partial_format2", 2, 60000, Call::copy_range, 1, false, VESK_LEFTOVER_PARTIAL, true},
	{"new_format1", 1, 2000, Call::fsync, 0, false, VESK_LEFTOVER_NEW, true},
	{"new_format2", 2, 2000, Call::fsync, 0, false, VESK_LEFTOVER_NEW, true},
	// The exchange went through; the original, now under the temporary
	// name, could not be removed.
	{"old_format1", 1, 2000, Call::unlink, 0, false, VESK_LEFTOVER_OLD, true},
	{"old_format2", 2, 2000, Call::unlink, 0, false, VESK_LEFTOVER_OLD, true},
	{"probe", 2, 2000, Call::unlink, 0, true, VESK_LEFTOVER_PROBE, true},
};

class Leftovers : public testing::TestWithParam<Making> {
protected:
	Scratch dir;
	std::string path = dir.file("db");
	std::vector<fixture::Record> recs;

	void make_leftover(const Making &m)
	{
		recs = fixture::records(m.records, 0, 40);
		support::write_db(path, fixture::make(m.version, 4096, recs));
		Session s(dir.path());
		// The directory's names read before the run leaves one there.
		EXPECT_TRUE(support::leftovers(s.db(), path).empty());
		support::TestIo io;
		int seen = 0;
		io.hook = [&](const vesk::CallArgs &args) {
			// Every removal fails, so that what the failure leaves stays.
			if (args.call == Call::unlink && m.fails != Call::unlink)
				return EIO;
			if (args.call == Call::copy_range && args.len != nullptr && *args.len > 65536)
				*args.len = 65536; // many pieces, so that one can fail
			return args.call == m.fails && seen++ == m.skip ? EIO : 0;
		};
		const int code = m.check ? s.check(path, VESK_CHECK_UPGRADE) : s.upgrade(path);
		ASSERT_EQ(code, EIO) << s.report(code);
		listed_at_once = support::leftovers(s.db(), path);
	}
	std::vector<support::Left> listed_at_once;
};

TEST_P(Leftovers, AreToldApartAndTheRedundantOnesRemovedByTheNextUpgrade)
{
	const Making &m = GetParam();
	make_leftover(m);
	if (HasFatalFailure())
		return;
	const auto names = dir.entries();
	ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
	const std::string left = names[0];
	const char *tag = m.check ? "vesk-check" : "vesk-upgrade";
	EXPECT_TRUE(std::regex_match(left, std::regex(std::string("\\.db\\.") + tag + "\\.[A-Za-z0-9]{6}")))
		<< left;

	Session s(dir.path());
	const auto listed = support::leftovers(s.db(), path);
	EXPECT_EQ(listed_at_once, listed);
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(listed[0].name, left);
	EXPECT_EQ(listed[0].kind, m.kind);
	EXPECT_EQ(listed[0].size, static_cast<std::uint64_t>(support::stat_of(dir.file(left)).st_size));

	ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	EXPECT_TRUE(support::leftovers(s.db(), path).empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, Leftovers, testing::ValuesIn(makings),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Where the file system cannot exchange, the original keeps a second name
// across the rename: a run that dies before the rename leaves it linked at
// the file's name still (and the new file beside it), one that dies after
// it leaves the original in its old format under that name alone.  Both
// are told as the original swapped out, and the next upgrade, which holds
// the file's lock, removes them.
TEST(LeftoversOld, OfTheRenameWithALinkAreRemovedByTheNextUpgrade)
{
	for (const bool renamed : {false, true}) {
		SCOPED_TRACE(renamed ? "after the rename" : "before the rename");
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(2000, 0, 40);
		support::write_db(path, fixture::make(1, 4096, recs));
		{
			Session s(dir.path());
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::exchange || args.call == Call::unlink)
					return args.call == Call::exchange ? EINVAL : EIO;
				return !renamed && args.call == Call::rename ? EIO : 0;
			};
			const int code = s.upgrade(path);
			ASSERT_EQ(code, EIO) << s.report(code);
		}
		const auto names = dir.entries();
		ASSERT_EQ(names.size(), renamed ? 2u : 3u) << testing::PrintToString(names);
		const std::string old = names[0];
		ASSERT_TRUE(std::regex_match(old, std::regex("\\.db\\.vesk-old\\.[A-Za-z0-9]{6}")))
			<< old;
		const struct stat file = support::stat_of(path), linked = support::stat_of(dir.file(old));
		EXPECT_EQ(linked.st_ino == file.st_ino, !renamed);
		std::vector<support::Left> want = {
			{old, static_cast<std::uint64_t>(linked.st_size), VESK_LEFTOVER_OLD}};
		if (!renamed)
			want.push_back({names[1], static_cast<std::uint64_t>(
							  support::stat_of(dir.file(names[1])).st_size),
					VESK_LEFTOVER_NEW});

		Session s(dir.path());
		EXPECT_EQ(support::leftovers(s.db(), path), want);
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// What holds data found nowhere else, or cannot be told, is listed and
// kept; what a live run holds is no leftover at all.
TEST(LeftoversKept, WhatIsNotProvablyRedundantStays)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(500, 0, 40);
	support::write_db(path, fixture::make(1, 4096, recs));
	// Another file's data under an upgrade's name (in this format, and in
	// the new one: fewer records, others as many, as many unreadable), a
	// changed original under its own, a link, and a file a live upgrade
	// holds.
	support::write_db(dir.file(".db.vesk-upgrade.Unkn0w"),
			  fixture::make(1, 4096, fixture::records(30, 0, 40)));
	support::write_db(dir.file(".db.vesk-upgrade.Fewer3"),
			  fixture::make(3, 4096, fixture::records(30, 0, 40)));
	support::write_db(dir.file(".db.vesk-upgrade.0ther3"),
			  fixture::make(3, 4096, fixture::records(500, 0, 40, 2)));
	support::write_file(dir.file(".db.vesk-upgrade.Brok3n"),
			    fixture::edited(fixture::encode(fixture::make(3, 4096, recs)),
					    [](support::Bytes &i) { fixture::add16(i, 4096 + 4, 1); }));
	const auto changed = fixture::encode(fixture::make(1, 4096, fixture::records(31, 0, 40)));
	support::write_file(dir.file(".db.vesk-changed.aChgz9"), changed);
	// Under the original's second name: the file's data in the new format,
	// another file's data, and zeros, none of which an original is.
	const auto upgraded = fixture::encode(fixture::make(3, 4096, recs));
	support::write_file(dir.file(".db.vesk-old.C0pyOf"), upgraded);
	support::write_file(dir.file(".db.vesk-old.0therD"), changed);
	support::write_file(dir.file(".db.vesk-old.Zer0es"), support::Bytes(8192, 0));
	ASSERT_EQ(::symlink("db", dir.file(".db.vesk-upgrade.L1nkLk").c_str()), 0);
	support::write_file(dir.file(".db.vesk-upgrade.L1veLv"), {});
	support::Fd live(::open(dir.file(".db.vesk-upgrade.L1veLv").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
	// Names of other files, and names that only look alike.
	support::write_file(dir.file(".dbx.vesk-upgrade.Abcdef"), {});
	support::write_file(dir.file(".db.vesk-upgrade.Abcde"), {});
	for (const char *name : {".db.vesk-upgrade.Abcde!", ".db.vesk-upgrade.Abcd:e",
				 ".db.vesk-upgrade.Abcd_e", ".db.vesk-upgrade.Abcd~e"})
		support::write_file(dir.file(name), {});

	Session s(dir.path());
	const std::vector<support::Left> want = {
		{".db.vesk-changed.aChgz9", changed.size(), VESK_LEFTOVER_CHANGED},
		{".db.vesk-old.0therD", changed.size(), VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-old.C0pyOf", upgraded.size(), VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-old.Zer0es", 8192, VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-upgrade.0ther3", support::read_file(dir.file(".db.vesk-upgrade.0ther3")).size(),
		 VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-upgrade.Brok3n", support::read_file(dir.file(".db.vesk-upgrade.Brok3n")).size(),
		 VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-upgrade.Fewer3", 4096 * 2, VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-upgrade.L1nkLk", 2, VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-upgrade.Unkn0w", 4096 * 2, VESK_LEFTOVER_UNKNOWN},
	};
	EXPECT_EQ(support::leftovers(s.db(), path), want);
	const auto before = dir.entries();
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(dir.entries(), before);
	EXPECT_EQ(support::read_file(dir.file(".db.vesk-changed.aChgz9")), changed);
	EXPECT_EQ(support::leftovers(s.db(), path), want);
}

// The file's own bytes and zeros after them are a copy cut short; with
// data of its own anywhere after, however far past the zeros, it stays.
TEST(LeftoversKept, CopyWithDataPastItsZerosStays)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(2, 4096, fixture::records(40000, 0, 80)));
	ASSERT_GT(image.size(), 3u << 20);
	for (const bool data_after : {false, true}) {
		SCOPED_TRACE(data_after ? "data far past the zeros" : "zeros to the end");
		auto copy = image;
		std::fill(copy.begin() + 65536, copy.end(), 0);
		if (data_after)
			copy[copy.size() - 100] = 'x';
		const std::string name = ".db.vesk-upgrade.CutSh9";
		support::write_file(dir.file(name), copy);
		Session s(dir.path());
		EXPECT_EQ(support::leftovers(s.db(), path),
			  (std::vector<support::Left>{{name, copy.size(),
						       data_after ? VESK_LEFTOVER_UNKNOWN : VESK_LEFTOVER_PARTIAL}}));
		ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
	}
}

// A probe holds at most the first page of the file, cloned, or nothing
// written: a page of the largest size is one; a byte more, or any byte
// that differs, is not.
TEST(LeftoversKept, ProbeIsTheFirstPageOrNothing)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(2, 65536, fixture::records(3000, 0, 40)));
	ASSERT_GT(image.size(), 65536u * 2);
	const auto first = [&](std::size_t n) { return support::Bytes(image.begin(), image.begin() + n); };
	auto changed = first(4096);
	changed[0] ^= 1;
	support::Bytes one(4096, 0);
	one[0] = 1;
	const struct {
		const char *name;
		support::Bytes bytes;
		int kind;
	} cases[] = {
		{".db.vesk-check.Pr0beA", first(65536), VESK_LEFTOVER_PROBE},
		{".db.vesk-check.Pr0beB", first(65537), VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-check.Pr0beC", changed, VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-check.Pr0beD", one, VESK_LEFTOVER_UNKNOWN},
		{".db.vesk-check.Pr0beE", support::Bytes(4096, 0), VESK_LEFTOVER_PROBE},
	};
	std::vector<support::Left> want;
	for (const auto &c : cases) {
		support::write_file(dir.file(c.name), c.bytes);
		want.push_back({c.name, c.bytes.size(), c.kind});
	}
	Session s(dir.path());
	EXPECT_EQ(support::leftovers(s.db(), path), want);
}

// Only the caller's leftovers, or those of the file's owner, are removed;
// another user's is listed untold (its zeros, read, would be an incomplete
// new file), since nobody's plants may make a listing read them.
TEST(LeftoversKept, AnotherUsersIsListedUntoldAndKept)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving a file to another user needs root";
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(100, 0, 40)));
	const std::string left = dir.file(".db.vesk-upgrade.0thers");
	support::write_file(left, std::vector<std::uint8_t>(8192, 0));
	ASSERT_EQ(::chown(left.c_str(), 40001, 40001), 0);
	Session s(dir.path());
	EXPECT_EQ(support::leftovers(s.db(), path),
		  (std::vector<support::Left>{{".db.vesk-upgrade.0thers", 8192, VESK_LEFTOVER_UNKNOWN}}));
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(support::entries(dir.path()),
		  (std::vector<std::string>{".db.vesk-upgrade.0thers", "db"}));
}

// The listing ends where the caller's function says, with its word and
// no detail; it fails where the directory cannot be read, saying so, and
// where the file is not there or cannot be opened; a file whose meta page
// cannot be read has its leftovers all the same, and so has one that
// another holds locked.
TEST(Listing, EndsAtTheCallersWordOrWhereItCannotGoOn)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(100, 0, 40)));
	support::write_file(dir.file("plain"), std::vector<std::uint8_t>(100, 'x'));
	const std::vector<std::uint8_t> zeros(8192, 0);
	for (const char *name : {".db.vesk-upgrade.Zer0s1", ".db.vesk-upgrade.Zer0s2",
				 ".plain.vesk-upgrade.Zer0s3"})
		support::write_file(dir.file(name), zeros);
	Session s(dir.path());
	int calls = 0;
	const auto stop = [](void *arg, const vesk_leftover *) {
		return ++*static_cast<int *>(arg), 7;
	};
	EXPECT_EQ(vesk_db_leftovers(s.db(), path.c_str(), stop, &calls), 7);
	EXPECT_EQ(calls, 1);
	{
		// Another environment, which has not read the directory yet.
		Session other(dir.path());
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) {
			return args.call == Call::read_dir ? EACCES : 0;
		};
		EXPECT_EQ(vesk_db_leftovers(other.db(), path.c_str(), stop, &calls), EACCES);
		ASSERT_NE(vesk_db_detail(other.db()), nullptr);
		EXPECT_EQ(std::string(vesk_db_detail(other.db())), "reading the directory " + dir.path());
	}
	EXPECT_EQ(vesk_db_leftovers(s.db(), dir.file("missing").c_str(), stop, &calls), ENOENT);
	EXPECT_EQ(calls, 1);
	EXPECT_EQ(support::leftovers(s.db(), dir.file("plain")),
		  (std::vector<support::Left>{
			  {".plain.vesk-upgrade.Zer0s3", 8192, VESK_LEFTOVER_PARTIAL}}));
	EXPECT_EQ(vesk_db_leftovers(s.db(), dir.file("plain").c_str(), stop, &calls), 7);
	EXPECT_EQ(vesk_db_detail(s.db()), nullptr) << vesk_db_detail(s.db());
	{
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) {
			return args.call == Call::open && std::string(args.path) == "db" &&
					       (args.flags & O_PATH) == 0
				       ? EPERM
				       : 0;
		};
		EXPECT_EQ(vesk_db_leftovers(s.db(), path.c_str(), stop, &calls), EPERM);
	}
	support::Fd held(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
	EXPECT_EQ(support::leftovers(s.db(), path).size(), 2u);
}

// What the upgrade removes is the very file it told: one that took the
// leftover's name since is kept, and so is one that cannot be looked at
// again or whose removal fails, which the next upgrade removes.
TEST(Removal, IsOfTheFileToldAlone)
{
	enum Then { replaced, unseen, not_removed };
	for (const Then then : {replaced, unseen, not_removed}) {
		SCOPED_TRACE(then == replaced ? "another file took the name"
			     : then == unseen ? "the look before the removal fails"
					      : "the removal fails");
		Scratch dir;
		const std::string path = dir.file("db"), left = ".db.vesk-upgrade.Zer0s1";
		const auto recs = fixture::records(100, 0, 40);
		support::write_db(path, fixture::make(1, 4096, recs));
		support::write_file(dir.file(left), std::vector<std::uint8_t>(8192, 0));
		const auto other =
			support::write_db(dir.file("other"), fixture::make(1, 4096, fixture::records(50)));
		Session s(dir.path());
		{
			support::TestIo io;
			int looks = 0;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.path == nullptr || args.path != left)
					return 0;
				if (args.call == Call::stat && ++looks == 2) {
					if (then == unseen)
						return EIO;
					if (then == replaced) {
						EXPECT_EQ(::rename(dir.file("other").c_str(), dir.file(left).c_str()),
							  0);
					}
				}
				return then == not_removed && args.call == Call::unlink ? EIO : 0;
			};
			ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		}
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		if (then == replaced) {
			EXPECT_EQ(dir.entries(), (std::vector<std::string>{left, "db"}));
			EXPECT_EQ(support::read_file(dir.file(left)), other);
			continue;
		}
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{left, "db", "other"}));
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db", "other"}));
	}
}

// A directory that cannot be read hides its leftovers: the upgrade goes on
// without removing them, and the check, which counts the room they would
// free, does as the upgrade does.
TEST(Removal, OfADirectoryThatCannotBeReadIsNone)
{
	Scratch dir;
	const std::string path = dir.file("db"), left = ".db.vesk-upgrade.Zer0s1";
	const auto recs = fixture::records(100, 0, 40);
	support::write_db(path, fixture::make(1, 4096, recs));
	support::write_file(dir.file(left), std::vector<std::uint8_t>(8192, 0));
	Session s(dir.path());
	support::TestIo io;
	io.hook = [](const vesk::CallArgs &args) { return args.call == Call::read_dir ? EIO : 0; };
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), 0) << s.report(0);
	EXPECT_EQ(s.upgrade(path), 0) << s.report(0);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{left, "db"}));
}

// While another thread of this process upgrades b, b's lock is held: to a
// listing of a, a link of b under a name of a's is no live run of a's but an
// original in hand, listed untold and kept by a's upgrade (b is a copy of a,
// so that, told, the link would pass for a's own and go).  b's own names
// stay no leftovers of b's at each step of its run: the new file as it is
// written, locked or on a file system without locks, the original under the
// new file's name after the exchange, the original's second name across the
// rename, a check's probe.
TEST(LeftoversOfThisProcess, AnOriginalInHandIsListedAndARunsOwnNamesAreNot)
{
	const struct {
		const char *what;
		Call at;	  // b's run is held just before this call
		const char *of;	  // on a name of b's with this tag
		bool check = false; // b checked for an upgrade, which lets its lock go
		bool no_exchange = false;
		bool no_locks = false; // b's new file is left unlocked
		bool after = false;    // held at the call after the one at
	} cases[] = {
		{"the original just locked", Call::flock, "/b", false, false, false, true},
		{"the new file written", Call::pwrite, ".b.vesk-upgrade."},
		{"the new file written, unlocked", Call::pwrite, ".b.vesk-upgrade.", false, false, true},
		{"the original under the new file's name", Call::unlink, ".b.vesk-upgrade."},
		{"the original under its second name", Call::rename, ".b.vesk-upgrade.", false, true},
		{"the probe", Call::unlink, ".b.vesk-check.", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Scratch dir;
		const std::string a = dir.file("a"), b = dir.file("b"), link = ".a.vesk-upgrade.HardLk";
		const auto recs = fixture::records(2000, 0, 40);
		const auto image = support::write_db(a, fixture::make(1, 4096, recs));
		support::write_db(b, fixture::make(1, 4096, recs));
		ASSERT_EQ(::link(b.c_str(), dir.file(link).c_str()), 0);

		Session s(dir.path());
		std::mutex m;
		std::condition_variable cv;
		std::thread::id runner;
		bool reached = false, released = false, armed = false;
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			std::unique_lock<std::mutex> lock(m);
			if (std::this_thread::get_id() != runner)
				return 0;
			if (c.no_exchange && args.call == Call::exchange)
				return EINVAL;
			const std::string of = args.path != nullptr ? args.path : support::path_of_fd(args.fd);
			const bool on = of.find(c.of) != std::string::npos;
			if (c.no_locks && on && args.call == Call::flock)
				return EOPNOTSUPP;
			if (c.after && !armed) {
				armed = args.call == c.at && of.ends_with(c.of);
				return 0;
			}
			if (reached || (!c.after && (args.call != c.at || !on)))
				return 0;
			reached = true;
			cv.notify_all();
			cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
			return 0;
		};
		int code = -1;
		std::thread running([&] {
			vesk_db *db = nullptr;
			if (vesk_create(&db, s.env(), 0) != 0)
				return;
			{
				std::lock_guard<std::mutex> lock(m);
				runner = std::this_thread::get_id();
			}
			code = c.check ? vesk_db_check(db, "b", VESK_CHECK_UPGRADE, nullptr)
				       : vesk_db_upgrade(db, "b", 0);
			vesk_db_close(db, 0);
		});
		{
			std::unique_lock<std::mutex> lock(m);
			EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return reached; }))
				<< "b's run was not held";
		}
		if (reached) {
			// b's own names are there, and a fresh environment, which reads
			// the directory anew, finds none of them a leftover.
			const auto names = dir.entries();
			const auto has = [&](const char *tag) {
				return std::any_of(names.begin(), names.end(), [&](const std::string &n) {
					return n.starts_with(tag);
				});
			};
			if (!c.after) {
				EXPECT_TRUE(has(c.check ? ".b.vesk-check." : ".b.vesk-upgrade."))
					<< testing::PrintToString(names);
			}
			if (c.no_exchange) {
				EXPECT_TRUE(has(".b.vesk-old.")) << testing::PrintToString(names);
			}
			{
				Session fresh(dir.path());
				EXPECT_EQ(support::leftovers(fresh.db(), b), std::vector<support::Left>{});
			}
			// The check let b's lock go at once: then the link is b's, and
			// nobody holds it.
			if (!c.check) {
				const std::vector<support::Left> want = {
					{link, static_cast<std::uint64_t>(image.size()), VESK_LEFTOVER_UNKNOWN}};
				EXPECT_EQ(support::leftovers(s.db(), a), want);
				EXPECT_EQ(s.upgrade(a), 0) << s.report(0);
				EXPECT_EQ(support::check_upgraded(a, recs, 0), "");
				EXPECT_EQ(support::read_file(dir.file(link)), image);
				EXPECT_EQ(support::leftovers(s.db(), a), want);
			}
		}
		{
			std::lock_guard<std::mutex> lock(m);
			released = true;
		}
		cv.notify_all();
		running.join();
		EXPECT_EQ(code, 0) << vesk_strerror(code);
		if (!c.check) {
			EXPECT_EQ(support::check_upgraded(b, recs, 0), "");
		}
	}
}

// The names an environment's upgrades met in a directory are read again
// once they are a second old: a leftover that appeared since is found.
TEST(DirectoryNames, AreReadAgainOnceASecondOld)
{
	Scratch dir;
	const auto recs = fixture::records(100, 0, 40);
	support::write_db(dir.file("a"), fixture::make(1, 4096, recs));
	support::write_db(dir.file("b"), fixture::make(1, 4096, recs));
	Session s(dir.path());
	ASSERT_EQ(s.upgrade(dir.file("a")), 0);
	support::write_file(dir.file(".b.vesk-upgrade.Zer0s1"), std::vector<std::uint8_t>(8192, 0));
	std::this_thread::sleep_for(std::chrono::milliseconds(1100));
	ASSERT_EQ(s.upgrade(dir.file("b")), 0);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
}

// Upgrading, checking or listing the leftovers of many files of one
// directory reads it once a second, not once for each file, and each file
// still meets its own leftovers.
TEST(DirectoryNames, AreReadOnceASecondForManyFiles)
{
	constexpr int FILES = 30;
	Scratch dir;
	const auto recs = fixture::records(100, 0, 40);
	const auto image = fixture::make(1, 4096, recs);
	std::vector<std::string> paths;
	for (int i = 0; i < FILES; i++) {
		const std::string name = "f" + std::to_string(i);
		paths.push_back(dir.file(name));
		support::write_db(paths.back(), image);
		support::write_file(dir.file("." + name + ".vesk-upgrade.Zer0s" + std::to_string(i % 10)),
				    std::vector<std::uint8_t>(8192, 0));
	}
	enum Calls { listing, check, upgrade };
	for (const Calls calls : {listing, check, upgrade}) {
		SCOPED_TRACE(calls == listing ? "listing" : calls == check ? "check" : "upgrade");
		Session s(dir.path());
		support::TestIo io;
		int reads = 0;
		io.hook = [&](const vesk::CallArgs &args) {
			reads += args.call == Call::read_dir;
			return 0;
		};
		const auto start = std::chrono::steady_clock::now();
		for (const std::string &path : paths) {
			if (calls == listing)
				EXPECT_EQ(support::leftovers(s.db(), path).size(), 1u) << path;
			else if (calls == check)
				EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), 0) << s.report(0);
			else
				EXPECT_EQ(s.upgrade(path), 0) << s.report(0);
		}
		const auto windows = std::chrono::duration_cast<std::chrono::seconds>(
					     std::chrono::steady_clock::now() - start)
					     .count() +
				     1;
		EXPECT_GE(reads, 1);
		EXPECT_LE(reads, windows);
	}
	// The upgrades removed every file's leftover, found through the names
	// read once.
	EXPECT_EQ(dir.entries().size(), std::size_t(FILES));
}

// A name too long for the long form has its leftovers under the short one,
// and a name that fits has none there, one whose long form is the longest
// name too; the longest name is the file system's, or NAME_MAX where it
// does not say.
TEST(Leftovers, OfALongNameAreUnderTheShortForm)
{
	for (const bool told : {true, false}) {
		SCOPED_TRACE(told ? "the file system tells its longest name" : "it does not");
		Scratch dir;
		const std::string base(240, 'n');
		const std::string path = dir.file(base);
		const auto recs = fixture::records(100, 0, 40);
		support::write_db(path, fixture::make(1, 4096, recs));
		support::write_db(dir.file("db"), fixture::make(1, 4096, recs));
		// ".BASE.vesk-upgrade.XXXXXX" of 255 bytes.
		const std::string fits(255 - 21, 'f');
		support::write_db(dir.file(fits), fixture::make(1, 4096, recs));
		const std::vector<std::uint8_t> zeros(4096, 0);
		// And the names of no leftover of either.
		for (const char *name :
		     {".vesk-upgrade.Sh0rtA", ".vesk-upgrade.Sh0rt!", ".x.vesk-upgrade.0therF"})
			support::write_file(dir.file(name), zeros);
		Session s(dir.path());
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				return args.call == Call::fstatfs && !told ? EIO : 0;
			};
			EXPECT_EQ(support::leftovers(s.db(), path),
				  (std::vector<support::Left>{
					  {".vesk-upgrade.Sh0rtA", 4096, VESK_LEFTOVER_PARTIAL}}));
			EXPECT_EQ(support::leftovers(s.db(), dir.file("db")), std::vector<support::Left>{});
			EXPECT_EQ(support::leftovers(s.db(), dir.file(fits)), std::vector<support::Left>{});
		}
		ASSERT_EQ(s.upgrade(path), 0);
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{".vesk-upgrade.Sh0rt!",
								   ".x.vesk-upgrade.0therF", "db", fits, base}));
	}
}

// Longest names of 143 bytes, as eCryptfs has.
class ShortNames final : public vesk::IoWrapper {
public:
	ShortNames() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~ShortNames() override { vesk::set_io(previous_); }
	int fstatfs(int fd, struct statfs &st) override
	{
		const int code = IoWrapper::fstatfs(fd, st);
		st.f_namelen = 143;
		return code;
	}

private:
	vesk::Io *previous_;
};

// Which names are too long for the long form is the file system's word.
TEST(Leftovers, OfANameTooLongHereAreUnderTheShortForm)
{
	Scratch dir;
	const std::string path = dir.file(std::string(130, 'm'));
	support::write_db(path, fixture::make(1, 4096, fixture::records(100, 0, 40)));
	support::write_file(dir.file(".vesk-upgrade.Sh0rtB"), std::vector<std::uint8_t>(4096, 0));
	{
		Session s(dir.path());
		EXPECT_EQ(support::leftovers(s.db(), path), std::vector<support::Left>{});
	}
	ShortNames io;
	Session s(dir.path());
	EXPECT_EQ(support::leftovers(s.db(), path),
		  (std::vector<support::Left>{{".vesk-upgrade.Sh0rtB", 4096, VESK_LEFTOVER_PARTIAL}}));
}

// The room a crash took is given back before the retry reserves its own:
// on a file system with room for one new file beside the original, a
// complete new file left by a crash would otherwise fail it.  The check
// counts it too.
TEST(Leftovers, RetryIsNotRefusedForTheRoomTheCrashTook)
{
	const auto recs = fixture::records(1400, 0, 100, 9);
	const auto image = fixture::encode(fixture::make(2, 4096, recs));
	// Room for exactly the two.
	support::Mount disk(support::Tmpfs{std::to_string(2 * image.size() / 1024) + "k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	support::write_file(path, image);
	{
		Session s(disk.path());
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) {
			return args.call == Call::fsync || args.call == Call::unlink ? EIO : 0;
		};
		ASSERT_EQ(s.upgrade(path), EIO);
	}
	ASSERT_EQ(support::entries(disk.path()).size(), 2u);
	Session s(disk.path());
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), 0) << s.report(ENOSPC);
	ASSERT_EQ(s.upgrade(path), 0) << s.report(ENOSPC);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
}

// A leftover frees the blocks it takes, no more: a block short of room
// after its removal, the check and the upgrade both refuse.
TEST(Leftovers, FreeTheRoomTheyTakeAndNoMore)
{
	const auto image =
		fixture::encode(fixture::make(2, 4096, fixture::records(20000, 0, 100, 9)));
	const std::size_t partial = (std::size_t(2) << 20) + 4096;
	ASSERT_GE(image.size(), partial + 4096);
	support::Mount disk(support::Tmpfs{std::to_string((2 * image.size() - 4096) / 1024) + "k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	support::write_file(path, image);
	// A new file cut short: no meta page yet.
	support::write_file(disk.file(".db.vesk-upgrade.Cut0ff"), std::vector<std::uint8_t>(partial, 0));
	Session s(disk.path());
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), ENOSPC);
	EXPECT_EQ(s.upgrade(path), ENOSPC);
	EXPECT_EQ(support::read_file(path), image);
}

// A leftover whose removal would free nothing, as one of two names of its
// file, or that is kept, cannot make room: the check counts none for it,
// and says what the upgrade then meets.
TEST(Leftovers, ThatFreeNothingMakeNoRoom)
{
	for (const bool linked : {true, false}) {
		SCOPED_TRACE(linked ? "a new file of two names" : "a new file that cannot be told");
		support::Mount disk(support::Tmpfs{"400k"});
		if (!disk.unavailable().empty())
			GTEST_SKIP() << disk.unavailable();
		const std::string path = disk.file("db");
		const auto image =
			support::write_db(path, fixture::make(2, 4096, fixture::records(1400, 0, 100, 9)));
		{
			Session s(disk.path());
			support::TestIo io;
			io.hook = [](const vesk::CallArgs &args) {
				return args.call == Call::fsync || args.call == Call::unlink ? EIO : 0;
			};
			ASSERT_EQ(s.upgrade(path), EIO);
		}
		const auto names = support::entries(disk.path());
		ASSERT_EQ(names.size(), 2u);
		const std::string left = disk.file(names[0]);
		if (linked) {
			ASSERT_EQ(::link(left.c_str(), disk.file("kept").c_str()), 0);
		} else {
			support::Fd fd(::open(left.c_str(), O_WRONLY | O_CLOEXEC));
			ASSERT_EQ(::pwrite(fd.get(), "x", 1, 4096 + 100), 1);
		}
		Session s(disk.path());
		EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), ENOSPC);
		EXPECT_EQ(s.upgrade(path), ENOSPC);
		EXPECT_EQ(support::read_file(path), image);
	}
}

// An original a writer changed in the instant before the exchange, which
// then cannot be exchanged back: the changed original alone holds the
// writer's data, so it keeps a name of its own, the failure names it, and
// no later upgrade removes it; where even that rename fails, it stays
// under the temporary name, which the failure names, and is kept there as
// a leftover that cannot be told.
TEST(ChangedOriginal, KeepsANameOfItsOwnWhenItCannotBePutBack)
{
	for (const bool rename_fails : {false, true}) {
		SCOPED_TRACE(rename_fails ? "kept under the temporary name" : "kept under its own");
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(200, 0, 40);
		support::write_db(path, fixture::make(1, 4096, recs));
		support::set_mtime(path, 1000000000);
		Session s(dir.path());
		int code;
		{
			support::TestIo io;
			// The writer, in this very process, would wait on its lease.
			io.leases = false;
			int exchanges = 0;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::rename && rename_fails)
					return EIO;
				if (args.call != Call::exchange || exchanges++ == 0) {
					if (args.call == Call::exchange) {
						support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
						EXPECT_EQ(::pwrite(w.get(), "zz", 2, 4096 + 200), 2);
					}
					return 0;
				}
				return EIO; // the exchange back
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, EIO);
		const std::string report = s.report(EIO);
		const auto names = dir.entries();
		ASSERT_EQ(names.size(), 2u);
		const std::string kept = names[0];
		EXPECT_TRUE(std::regex_match(kept, std::regex(rename_fails
								? R"(\.db\.vesk-upgrade\.[A-Za-z0-9]{6})"
								: R"(\.db\.vesk-changed\.[A-Za-z0-9]{6})")))
			<< kept;
		EXPECT_NE(report.find("the changed original is " + kept), std::string::npos) << report;
		const auto bytes = support::read_file(dir.file(kept));
		EXPECT_EQ(support::text_at(bytes, 4096 + 200, 2), "zz");
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");

		const auto listed = support::leftovers(s.db(), path);
		ASSERT_EQ(listed.size(), 1u);
		EXPECT_EQ(listed[0].kind, rename_fails ? VESK_LEFTOVER_UNKNOWN : VESK_LEFTOVER_CHANGED);
		ASSERT_EQ(s.upgrade(path), 0);
		EXPECT_EQ(dir.entries(), names);
		EXPECT_EQ(support::read_file(dir.file(kept)), bytes);
	}
}

// Where the exchange is refused, a write in the instant before the rename
// shows under the original's second name; where it cannot be put back by a
// rename, the original keeps a name no upgrade removes, or, where even
// that rename fails, its second name, which holds another's data than the
// file's and is kept.
TEST(ChangedOriginal, AfterTheRenameKeepsANameOfItsOwnWhenItCannotBePutBack)
{
	for (const bool keeping_fails : {false, true}) {
		SCOPED_TRACE(keeping_fails ? "kept under its second name" : "kept under its own");
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(200, 0, 40);
		support::write_db(path, fixture::make(1, 4096, recs));
		support::set_mtime(path, 1000000000);
		Session s(dir.path());
		int code;
		{
			support::TestIo io;
			// The writer, in this very process, would wait on its lease.
			io.leases = false;
			int renames = 0;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::exchange)
					return EINVAL;
				if (args.call != Call::rename)
					return 0;
				switch (renames++) {
				case 0: { // over the name: the writer came first
					support::Fd w(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
					EXPECT_EQ(::pwrite(w.get(), "zz", 2, 4096 + 200), 2);
					return 0;
				}
				case 1: // the original back over the name
					return EIO;
				default:
					return keeping_fails ? EIO : 0;
				}
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, EIO);
		const std::string report = s.report(EIO);
		EXPECT_NE(report.find("db was written to during the upgrade, and could not be put back ("),
			  std::string::npos)
			<< report;
		const auto names = dir.entries();
		ASSERT_EQ(names.size(), 2u);
		const std::string kept = names[0];
		EXPECT_TRUE(std::regex_match(kept, std::regex(keeping_fails
								? R"(\.db\.vesk-old\.[A-Za-z0-9]{6})"
								: R"(\.db\.vesk-changed\.[A-Za-z0-9]{6})")))
			<< kept;
		EXPECT_NE(report.find("the changed original is " + kept), std::string::npos) << report;
		const auto bytes = support::read_file(dir.file(kept));
		EXPECT_EQ(support::text_at(bytes, 4096 + 200, 2), "zz");
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");

		const auto listed = support::leftovers(s.db(), path);
		ASSERT_EQ(listed.size(), 1u);
		EXPECT_EQ(listed[0].kind, keeping_fails ? VESK_LEFTOVER_UNKNOWN : VESK_LEFTOVER_CHANGED);
		ASSERT_EQ(s.upgrade(path), 0);
		EXPECT_EQ(dir.entries(), names);
		EXPECT_EQ(support::read_file(dir.file(kept)), bytes);
	}
}

} // namespace
