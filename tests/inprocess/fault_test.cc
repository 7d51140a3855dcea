// A failure at each I/O operation of an upgrade in turn: the original stays
// byte for byte and no temporary file is left.  EINTR anywhere is retried.
// The failure comes once, or stays (that call and every later one of its
// kind fail), or comes with every removal failing too, so that the clean-up
// after each failure fails as well: then whatever is left is named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using fixture::Db;
using vesk::Call;
using support::Session;
using support::Scratch;

struct Path {
	const char *name;
	std::uint32_t version;
	std::uint32_t page_size;
	std::size_t records;
	std::size_t dup_every;
	std::uint32_t upgrade_flags = 0;
	bool kernel_copy = true; // false: copy_file_range is refused (EXDEV)
	bool other_owner = false; // the original is another user's (as root)
	bool exchange = true; // false: the file system cannot exchange (EINVAL)
};

void PrintTo(const Path &p, std::ostream *os)
{
	*os << p.name;
}

// "big" files take more than one buffer, so reads and writes repeat.
const Path paths[] = {
	{"v1_big", 1, 4096, 45000, 0},
	{"v1_sorted_dups", 1, 512, 300, 3, VESK_UPGRADE_SORTED_DUPS},
	{"v1_empty", 1, 512, 0, 0},
	{"v2_big", 2, 4096, 45000, 0},
	{"v2_copied_by_hand", 2, 4096, 45000, 0, 0, false},
	{"v3", 3, 512, 100, 0},
	// The new file is given its owner and group, where the test may.
	{"v1_other_owner", 1, 512, 300, 0, 0, true, true},
	// The swap is the rename after the checks.
	{"v1_renamed_into_place", 1, 512, 300, 0, 0, true, false, false},
};

struct Outcome {
	int code = 0;
	int ops = 0;	       // operations seen, the failed one included
	Call failed = Call::close; // when ops reached k
	int failed_flags = 0;
	bool swapped = false;  // the exchange or rename was let through before the failure
	std::string detail;    // the report of the failure
};

enum class Fault { once, persistent, and_no_removal };

struct FaultSweep {
	Scratch dir;
	std::string path = dir.file("db");
	std::vector<fixture::Record> recs;
	std::vector<std::uint8_t> image;

	// What a run before left (a file it could not remove) goes first.
	void write_original(const Path &p)
	{
		for (const std::string &name : dir.entries())
			std::remove(dir.file(name).c_str());
		recs = fixture::records(p.records, p.dup_every, 20);
		const std::uint32_t flags = p.version >= 2 ? fixture::FLAG_DUPS_SORTED : 0;
		image = support::write_db(path, fixture::make(p.version, p.page_size, recs, flags));
		if (p.other_owner && ::geteuid() == 0) {
			ASSERT_EQ(::chown(path.c_str(), 40001, 40002), 0);
		}
		// Times of whole seconds, summed always: a file just written would
		// be waited for or not as the clock's tick fell, and the sweep's
		// k-th operation would be another call from run to run.
		support::set_mtime(path, 1000000000);
	}

	Outcome upgrade_failing(const Path &p, int k, int error, Fault fault = Fault::once)
	{
		write_original(p);
		Session s(dir.path());
		Outcome run;
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::copy_range && !p.kernel_copy)
				return EXDEV;
			if (args.call == Call::exchange && !p.exchange)
				return EINVAL;
			if (fault == Fault::and_no_removal && args.call == Call::unlink)
				return error;
			if (++run.ops != k) {
				run.swapped |= run.ops < k && (args.call == Call::exchange ||
							      args.call == Call::rename);
				return fault == Fault::persistent && run.ops > k && args.call == run.failed
					       ? error
					       : 0;
			}
			run.failed = args.call;
			run.failed_flags = args.flags;
			return error;
		};
		run.code = s.upgrade(path, p.upgrade_flags);
		run.detail = s.report(run.code);
		return run;
	}

	// Format 3 is never rewritten; the others end in format 3.
	void expect_done(const Path &p)
	{
		if (p.version == 3)
			EXPECT_EQ(support::read_file(path), image);
		else
			expect_upgraded();
	}

	void expect_upgraded()
	{
		const Db db = support::decoded(path);
		EXPECT_EQ(db.version, 3u);
		EXPECT_EQ(fixture::flatten(db), recs);
	}

	// Whatever came of it: the name holds the original or the whole
	// upgrade, with at most one file beside it, which the report names.
	void expect_whole(const Path &p, const Outcome &run)
	{
		if (support::read_file(path) != image) {
			EXPECT_NE(p.version, 3u);
			expect_upgraded();
		}
		// A second name of the original itself (the rename's, where the
		// exchange is refused) is no file besides it.
		const auto names = dir.entries();
		const struct stat file = support::stat_of(path);
		EXPECT_LE(std::count_if(names.begin(), names.end(),
					[&](const std::string &name) {
						const struct stat st = support::stat_of(dir.file(name));
						return st.st_ino != file.st_ino;
					}),
			  1);
		for (const std::string &name : names) {
			if (name != "db") {
				EXPECT_NE(run.detail.find(name), std::string::npos)
					<< name << " is left and not named: " << run.detail;
			}
		}
		if (run.code != 0) {
			EXPECT_TRUE(run.detail.ends_with(")\n")) << run.detail;
		} else {
			expect_done(p);
			EXPECT_EQ(names, std::vector<std::string>{"db"});
		}
	}
};

// Calls whose failure is none of the upgrade's: a close frees the
// descriptor all the same, and what went before it was flushed; a hint
// changes no result, a directory that cannot be read for leftovers hides
// none, and a lease goes with its descriptor when it cannot be let go.
bool fails_nothing(int error, const Outcome &run)
{
	const Call call = run.failed;
	return error == EINTR || call == Call::close || call == Call::advise ||
	       call == Call::start_writeback || call == Call::read_dir ||
	       (call == Call::set_lease && run.failed_flags == F_UNLCK);
}

struct FaultAtEveryOperation : FaultSweep, testing::TestWithParam<std::tuple<Path, int, Fault>> {};

TEST_P(FaultAtEveryOperation, LeavesTheOriginalOrTheWholeUpgrade)
{
	const auto [p, error, fault] = GetParam();
	if (fault != Fault::once) {
		int k = 1;
		for (;; k++) {
			ASSERT_LT(k, 1000) << "no end to the operations";
			const Outcome run = upgrade_failing(p, k, error, fault);
			if (run.ops < k && fault == Fault::persistent)
				break;
			SCOPED_TRACE(testing::Message() << "failing operation " << k << ", a "
							<< vesk::call_name(run.failed));
			if (fault == Fault::persistent && !fails_nothing(error, run)) {
				EXPECT_EQ(run.code, error);
			}
			expect_whole(p, run);
			if (HasFailure() || run.ops < k)
				break;
		}
		EXPECT_GT(k, 3);
		return;
	}
	int k = 1;
	for (;; k++) {
		ASSERT_LT(k, 1000) << "no end to the operations";
		const Outcome run = upgrade_failing(p, k, error);
		if (run.ops < k) {
			// Ran to the end without meeting the failure.
			EXPECT_EQ(run.code, 0);
			expect_done(p);
			break;
		}
		SCOPED_TRACE(testing::Message() << "failing operation " << k << ", a "
						<< vesk::call_name(run.failed));
		const std::vector<std::string> alone = {"db"};
		if (fails_nothing(error, run)) {
			EXPECT_EQ(run.code, 0);
			expect_done(p);
			EXPECT_EQ(dir.entries(), alone);
		} else if (run.swapped) {
			// After the exchange: an original that cannot be removed is
			// left beside the new file, and named; a failed flush of the
			// directory leaves the upgrade in place, and is reported; the
			// original that cannot be looked at again is exchanged back.
			EXPECT_EQ(run.code, error);
			if (run.failed == Call::unlink) {
				expect_upgraded();
				EXPECT_EQ(dir.entries().size(), 2u);
				EXPECT_NE(run.detail.find(" could not be removed: "), std::string::npos)
					<< run.detail;
			} else if (run.failed == Call::fsync) {
				expect_upgraded();
				EXPECT_EQ(dir.entries(), alone);
			} else {
				EXPECT_EQ(support::read_file(path), image);
				EXPECT_EQ(dir.entries(), alone);
				EXPECT_NE(run.detail.find("it is back in its place"), std::string::npos)
					<< run.detail;
			}
		} else {
			EXPECT_EQ(run.code, error);
			EXPECT_EQ(support::read_file(path), image);
			EXPECT_EQ(dir.entries(), alone);
		}
		// Every failure says what the upgrade was doing, and on what.
		expect_whole(p, run);
		if (HasFailure())
			break;
	}
	EXPECT_GT(k, 3);
}

const char *suffix(Fault fault)
{
	return fault == Fault::once ? "" : fault == Fault::persistent ? "_persistent" : "_and_no_removal";
}

// EINTR is retried, and so cannot stay.
std::vector<std::tuple<Path, int, Fault>> sweeps()
{
	std::vector<std::tuple<Path, int, Fault>> all;
	for (const Path &p : paths) {
		for (int error : {EIO, ENOSPC})
			for (Fault fault : {Fault::once, Fault::persistent, Fault::and_no_removal})
				all.emplace_back(p, error, fault);
		all.emplace_back(p, EINTR, Fault::once);
	}
	return all;
}

INSTANTIATE_TEST_SUITE_P(
	All, FaultAtEveryOperation, testing::ValuesIn(sweeps()),
	[](const testing::TestParamInfo<std::tuple<Path, int, Fault>> &param_info) {
		return std::string(std::get<0>(param_info.param).name) + "_" +
		       strerrorname_np(std::get<1>(param_info.param)) +
		       suffix(std::get<2>(param_info.param));
	});

// A call that does part of what it was asked, as reads, writes and kernel
// copies may: each such call of each path in turn does half, and the
// upgrade still ends whole.
struct ShortCallAtEveryOperation : FaultSweep, testing::TestWithParam<std::tuple<Path, int>> {};

TEST_P(ShortCallAtEveryOperation, LeavesTheWholeUpgrade)
{
	const Path &p = std::get<0>(GetParam());
	int shortened = 0;
	for (int k = 1;; k++) {
		ASSERT_LT(k, 1000) << "no end to the operations";
		write_original(p);
		Session s(dir.path());
		support::TestIo io;
		int ops = 0;
		bool cut = false;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::copy_range && !p.kernel_copy)
				return EXDEV;
			if (args.call == Call::exchange && !p.exchange)
				return EINVAL;
			if (++ops == k && args.len != nullptr && *args.len > 1) {
				*args.len /= 2;
				cut = true;
			}
			return 0;
		};
		const int code = s.upgrade(path, p.upgrade_flags);
		if (ops < k)
			break;
		SCOPED_TRACE(testing::Message() << "operation " << k << " done by half");
		shortened += cut;
		EXPECT_EQ(code, 0);
		expect_done(p);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		if (HasFailure())
			break;
	}
	EXPECT_GT(shortened, 0);
}

INSTANTIATE_TEST_SUITE_P(
	All, ShortCallAtEveryOperation, testing::Combine(testing::ValuesIn(paths), testing::Values(0)),
	[](const testing::TestParamInfo<std::tuple<Path, int>> &param_info) {
		return std::string(std::get<0>(param_info.param).name);
	});

// The write-back and read-ahead hints change no result: their failure is no
// failure of the upgrade.  Past 16 MiB, where the rewrite starts the
// write-back of what it wrote.
TEST(Hints, FailingChangesNothing)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(170000, 0, 100);
	support::write_db(path, fixture::make(1, 4096, recs));
	Session s(dir.path());
	int hints = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call != Call::advise && args.call != Call::start_writeback)
			return 0;
		hints++;
		return EIO;
	};
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_GT(hints, 1);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// A file system that cannot do a thing (or a kernel that cannot do it for
// these files) says so in ways of the call's own; for each call that may be
// refused, each of its ways leads to the same outcome: another way to the
// same upgrade, nothing to carry, or, for attributes that the file system
// will not list (a file system that hides them), a refusal before anything
// is made.  The other codes of the five are failures, and fail the upgrade
// with the original as it was: an exchange is never given up for a plain
// rename on a code that could mean something went wrong.
struct Refused {
	const char *name;
	Call call;
	std::uint32_t version;
	int code;		  // what the upgrade returns
	Call instead = Call::close; // a call that must then be made instead
	bool asked_once = false;    // the refused call is not asked again
	std::vector<int> ways = {EINVAL, ENOSYS, EOPNOTSUPP, ENOTTY, EXDEV};
};

void PrintTo(const Refused &r, std::ostream *os) { *os << r.name; }

const Refused refusals[] = {
	{"exchange_by_a_rename", Call::exchange, 1, 0, Call::rename, true,
	 {EINVAL, ENOSYS, EOPNOTSUPP}},
	{"reservation_by_the_free_space", Call::allocate, 1, 0, Call::fstatvfs, true,
	 {EOPNOTSUPP, ENOSYS}},
	{"clone_by_a_copy", Call::clone, 2, 0, Call::copy_range, true},
	{"kernel_copy_by_hand", Call::copy_range, 2, 0, Call::pwrite, true},
	{"flags_none", Call::get_flags, 1, 0, Call::close, false,
	 {ENOTTY, EOPNOTSUPP, EINVAL, ENOSYS}},
	{"extended_flags_none", Call::get_fsxattr, 1, 0, Call::close, false,
	 {ENOTTY, EOPNOTSUPP, EINVAL, ENOSYS}},
	{"mount_of_the_file_unknown", Call::mount_id, 1, 0, Call::close, false,
	 {EOPNOTSUPP, ENOSYS, EINVAL}},
	{"attributes_hidden", Call::list_xattrs, 1, EOPNOTSUPP, Call::close, false,
	 {EOPNOTSUPP, ENOSYS}},
};

class Refusal : public testing::TestWithParam<Refused> {};

TEST_P(Refusal, IsAnotherWayOrAReasonedRefusal)
{
	const Refused &r = GetParam();
	for (int refusal : {EINVAL, ENOSYS, EOPNOTSUPP, ENOTTY, EXDEV}) {
		SCOPED_TRACE(strerrorname_np(refusal));
		const bool a_way = std::find(r.ways.begin(), r.ways.end(), refusal) != r.ways.end();
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(3000);
		const auto image = support::write_db(path, fixture::make(r.version, 1024, recs));
		Session s(dir.path());
		int refused = 0, instead = 0, writes = 0;
		int code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				instead += args.call == r.instead;
				writes += args.call == Call::pwrite || args.call == Call::copy_range;
				return args.call == r.call && ++refused ? refusal : 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_GE(refused, 1);
		if (!a_way) {
			EXPECT_EQ(code, refusal) << s.report(code);
			EXPECT_EQ(support::read_file(path), image);
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
			continue;
		}
		EXPECT_EQ(code, r.code) << s.report(code);
		if (r.asked_once) {
			EXPECT_EQ(refused, 1);
		}
		if (r.code != 0) {
			EXPECT_EQ(support::read_file(path), image);
			EXPECT_EQ(writes, 0);
			EXPECT_NE(s.report(code).find("does not show the extended attributes"),
				  std::string::npos)
				<< s.report(code);
		} else {
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
			if (r.instead == Call::rename) {
				EXPECT_EQ(instead, 1);
			} else if (r.instead != Call::close) {
				EXPECT_GE(instead, 1);
			}
			// The data pages go across as they are, whichever way.
			const auto after = support::read_file(path);
			if (r.version == 2 && after.size() == image.size()) {
				EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), image.begin() + 1024));
			}
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

INSTANTIATE_TEST_SUITE_P(Calls, Refusal, testing::ValuesIn(refusals),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// All zero is no file id, and a source that never gives anything else is
// given up on rather than asked forever.
TEST(FileId, RandomSourceOfZerosFailsTheUpgrade)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(2, 512, fixture::records(10)));
	Session s(dir.path());
	support::TestIo io;
	io.random_bytes = [](void *buf, size_t len) { std::memset(buf, 0, len); };
	EXPECT_EQ(s.upgrade(path), EIO);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

} // namespace
