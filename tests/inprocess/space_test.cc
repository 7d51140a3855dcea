// The space an upgrade needs is reserved before anything is written: a file
// system without room fails it at once, having written nothing, and has as
// much free afterwards as before, whether it can reserve space or only
// tell how much is free; the check says so beforehand.  One with room
// enough for the new file (even a little larger than the original) is not
// refused.
#include <fcntl.h>
#include <sys/quota.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "files.h"
#include "inprocess.h"
#include "mount.h"
#include "tool.h"

namespace {

using vesk::Call;

std::uint64_t free_bytes(const std::string &dir)
{
	struct statvfs st;
	EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
	return std::uint64_t(st.f_bfree) * st.f_frsize;
}

// The KiB a tmpfs takes for bytes, in its pages of 4 KiB.
std::size_t kib(std::size_t bytes)
{
	return (bytes + 4095) / 4096 * 4;
}

// Entry i of 63 bytes: 8 fit a 512-byte format 1 page, 7 a format 3 one.
fixture::Record entry_of_63(std::size_t i)
{
	return {"k" + std::to_string(100000 + i), std::string(63 - 4 - 7, 'v')};
}

// Counts the calls that put data into a file.
struct Writes {
	int count = 0;
	support::TestIo io;
	Writes()
	{
		io.hook = [this](const vesk::CallArgs &args) {
			count += args.call == Call::pwrite || args.call == Call::copy_range;
			return 0;
		};
	}
};

// The format, and whether the file system reserves (else its free space
// is all the upgrade can go by, as on exFAT or NTFS through FUSE).
class NoRoom : public testing::TestWithParam<std::tuple<std::uint32_t, bool>> {};

TEST_P(NoRoom, FailsAtOnceWithNothingWritten)
{
	const auto [version, reserves] = GetParam();
	support::Mount disk(support::Tmpfs{"256k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	// About 160 KiB: it fits, a second copy does not.
	const std::string path = disk.file("db");
	const auto image = support::write_db(
		path, fixture::make(version, 4096, fixture::records(1400, 0, 100, 9)));
	ASSERT_GT(image.size(), 128u * 1024);
	const auto before = free_bytes(disk.path());

	support::Session s(disk.path());
	Writes writes;
	if (!reserves) {
		writes.io.hook = [&](const vesk::CallArgs &args) {
			writes.count += args.call == Call::pwrite || args.call == Call::copy_range;
			return args.call == Call::allocate ? EOPNOTSUPP : 0;
		};
	}
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), ENOSPC);
	EXPECT_TRUE(std::regex_search(s.report(ENOSPC),
				      std::regex("\\(reserving [0-9]+ bytes for the new file in " +
						 disk.path() + "\\)\n$")))
		<< s.report(ENOSPC);
	EXPECT_EQ(s.upgrade(path), ENOSPC);
	EXPECT_TRUE(std::regex_search(s.report(ENOSPC),
				      std::regex("\\(reserving [0-9]+ bytes for the new file " +
						 support::temporary_pattern("db") + "\\)\n$")))
		<< s.report(ENOSPC);
	EXPECT_EQ(writes.count, 0);
	EXPECT_EQ(free_bytes(disk.path()), before);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(, NoRoom, testing::Combine(testing::Values(1u, 2u), testing::Bool()),
			 [](const auto &param_info) {
				 return "format" + std::to_string(std::get<0>(param_info.param)) +
					(std::get<1>(param_info.param) ? "" : "_free_space_only");
			 });

// Entries of 63 bytes: 8 fit a 512-byte format 1 page, 7 a format 3 one, so
// the new file is a seventh larger than the original.  The file system has
// room for both and a little more, not for another eighth on top: the
// reservation grows with the file no further than there is room, and the
// new file takes no more than its own size in the end.
TEST(Room, ForALargerNewFileIsEnough)
{
	std::vector<fixture::Record> recs;
	for (int i = 0; i < 2800; i++)
		recs.push_back(entry_of_63(i));
	const auto original = fixture::encode(fixture::make(1, 512, recs));
	const auto upgraded_size = (fixture::pack(recs, 512, 3).size() + 1) * 512;
	ASSERT_GT(upgraded_size, original.size() * 8 / 7 - 512);

	support::Mount disk(support::Tmpfs{
		std::to_string(kib(original.size()) + kib(upgraded_size) + 8) + "k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	support::write_file(path, original);
	const auto before = free_bytes(disk.path());

	support::Session s(disk.path());
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(support::read_file(path).size(), upgraded_size);
	EXPECT_EQ(free_bytes(disk.path()) + kib(upgraded_size) * 1024,
		  before + kib(original.size()) * 1024);
}

// Free space of exactly the new file's size (format 2's is the original's,
// format 1's a seventh more) is room enough, for the check as for the
// upgrade, whether the file system reserves or only tells its free space;
// a block less is not, and the upgrade says so when it reserves, not when a
// write fails.
TEST(Room, OfExactlyTheNewFilesSizeIsEnough)
{
	// Entries of 63 bytes, as many as make the new file whole blocks, so
	// that the free space is exactly its size; written in several parts.
	std::vector<fixture::Record> larger;
	while (larger.size() < 40000 || (fixture::pack(larger, 512, 3).size() + 1) % 8 != 0)
		larger.push_back(entry_of_63(larger.size()));
	for (const bool reserves : {true, false}) {
		for (const std::uint32_t version : {1u, 2u}) {
			for (const std::size_t short_by : {0u, 4096u}) {
				SCOPED_TRACE(testing::Message() << "format " << version
								<< (reserves ? "" : ", free space only")
								<< ", short by " << short_by);
				const auto recs = version == 1 ? larger : fixture::records(1400, 0, 100, 9);
				const auto image =
					fixture::encode(fixture::make(version, version == 1 ? 512 : 4096, recs));
				const std::size_t upgraded =
					version == 1 ? (fixture::pack(recs, 512, 3).size() + 1) * 512 : image.size();
				support::Mount disk(support::Tmpfs{
					std::to_string(kib(image.size()) + kib(upgraded - short_by)) + "k"});
				if (!disk.unavailable().empty())
					GTEST_SKIP() << disk.unavailable();
				const std::string path = disk.file("db");
				support::write_file(path, image);
				ASSERT_EQ(free_bytes(disk.path()), upgraded - short_by);

				support::Session s(disk.path());
				support::TestIo io;
				io.hook = [&](const vesk::CallArgs &args) {
					return !reserves && args.call == Call::allocate ? EOPNOTSUPP : 0;
				};
				const int code = short_by == 0 ? 0 : ENOSPC;
				EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), code) << s.report(ENOSPC);
				ASSERT_EQ(s.upgrade(path), code) << s.report(ENOSPC);
				if (code == 0) {
					EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
					EXPECT_EQ(support::read_file(path).size(), upgraded);
				} else {
					EXPECT_TRUE(std::regex_search(
						s.report(ENOSPC),
						std::regex("\\(reserving [0-9]+ bytes for the new file ")))
						<< s.report(ENOSPC);
					EXPECT_EQ(support::read_file(path), image);
				}
			}
		}
	}
}

// Where the file system shares extents, format 2's data pages are cloned
// whole, not copied: the new file takes a block or so of new space, for its
// meta page, whatever its size.  Nor does it need room for a copy: with
// less free than the file's size, the check foresees the clone and the
// upgrade makes it.
TEST(Clone, SharesTheDataPagesAndNeedsNoRoomForACopy)
{
	support::Mount disk(support::Image{"xfs", 300, {"-q", "-m", "reflink=1"}});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	const auto recs = fixture::records(180000, 0, 80, 3);
	const auto image = support::write_db(path, fixture::make(2, 4096, recs));
	ASSERT_GT(image.size(), 16u << 20);
	// The rest of the file system taken but for half the file's size.
	const std::string filler = disk.file("filler");
	const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	const auto room = free_bytes(disk.path());
	ASSERT_GT(room, image.size());
	const int taken = ::posix_fallocate(fd, 0, off_t(room - image.size() / 2));
	::close(fd);
	ASSERT_EQ(taken, 0);
	ASSERT_LT(free_bytes(disk.path()), image.size());
	const auto before = free_bytes(disk.path());

	support::Session s(disk.path());
	const int check = s.check(path, VESK_CHECK_UPGRADE);
	EXPECT_EQ(check, 0) << s.report(check);
	int clones = 0, copies = 0;
	int upgrade;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			clones += args.call == Call::clone;
			copies += args.call == Call::copy_range || args.call == Call::allocate;
			return 0;
		};
		upgrade = s.upgrade(path);
	}
	ASSERT_EQ(upgrade, 0) << s.report(upgrade);
	EXPECT_EQ(clones, 1);
	EXPECT_EQ(copies, 0);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	const auto after = support::read_file(path);
	ASSERT_EQ(after.size(), image.size());
	EXPECT_TRUE(std::equal(after.begin() + 4096, after.end(), image.begin() + 4096));
	EXPECT_LE(before - free_bytes(disk.path()), image.size() / 100);
}

// Where the swap copies the original up first (an overlay through FUSE),
// the room for that copy is looked at too: a free space that cannot be read
// fails the upgrade, saying so, and the check alike, before anything is
// written.
TEST(CopyUp, FreeSpaceThatCannotBeReadFailsTheUpgrade)
{
	const auto image = fixture::encode(fixture::make(2, 4096, fixture::records(3000, 0, 40)));
	support::Mount disk(support::Overlay{"6m", true, {{"db", image}}});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	support::Session s(disk.path());
	int check, upgrade, writes = 0;
	std::string report;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			writes += args.call == Call::pwrite || args.call == Call::copy_range;
			return args.call == Call::fstatvfs ? EIO : 0;
		};
		check = s.check(path, VESK_CHECK_UPGRADE);
		upgrade = s.upgrade(path);
		report = s.report(upgrade);
	}
	EXPECT_EQ(check, EIO);
	EXPECT_EQ(upgrade, EIO);
	EXPECT_TRUE(report.ends_with("(looking at the free space of " + disk.path() + ")\n")) << report;
	EXPECT_EQ(writes, 0);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
}

// A file system that keeps quotas, where this kernel may keep none: the
// quota of type for id leaves left bytes, and the calls that put data into
// a file are counted.
struct Quota final : vesk::IoWrapper {
	int type;
	unsigned id;
	unsigned long long left;
	int writes = 0;

	Quota(int t, unsigned i, unsigned long long l)
		: IoWrapper(vesk::posix_io()), type(t), id(i), left(l), previous_(vesk::set_io(this))
	{
	}
	~Quota() override { vesk::set_io(previous_); }

	int before(const vesk::CallArgs &args) override
	{
		writes += args.call == Call::pwrite || args.call == Call::copy_range ||
			  args.call == Call::allocate;
		return 0;
	}
	int quota(int, int t, unsigned i, struct dqblk &q) override
	{
		q = {};
		if (t == type && i == id) {
			q.dqb_bhardlimit = 1 << 30; // KiB
			q.dqb_curspace = (1ull << 40) - left;
		}
		return 0;
	}

private:
	vesk::Io *previous_;
};

// Root upgrading a user's file is held to what the quota of its owner, or
// of its group, leaves, as the owner would be: short by a block, both the
// check and the upgrade refuse with EDQUOT, saying whose quota and how much
// it leaves, nothing written and nothing left; with exactly the room, both
// go through.
TEST(Quota, RootsUpgradeOfAUsersFileIsHeldToTheOwnersQuota)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving a file to another owner needs root";
	support::Mount disk(support::Tmpfs{"16m"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	const auto recs = fixture::records(1400, 0, 100, 9);
	const auto image = fixture::encode(fixture::make(2, 4096, recs));
	const unsigned long long needs = kib(image.size()) * 1024;
	struct Case {
		const char *name;
		int type;
		unsigned id;
		const char *whose;
		unsigned long long left;
	} cases[] = {
		{"users_short_by_a_block", USRQUOTA, support::USER_A, "uid", needs - 4096},
		{"groups_short_by_a_block", GRPQUOTA, support::GROUP_A, "gid", needs - 4096},
		{"users_exactly", USRQUOTA, support::USER_A, "uid", needs},
		{"groups_exactly", GRPQUOTA, support::GROUP_A, "gid", needs},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		support::write_file(path, image);
		ASSERT_EQ(::chown(path.c_str(), support::USER_A, support::GROUP_A), 0);
		support::Session s(disk.path());
		Quota quota(c.type, c.id, c.left);
		const int check = s.check(path, VESK_CHECK_UPGRADE);
		const std::string check_report = s.report(check);
		quota.writes = 0;
		const int upgrade = s.upgrade(path);
		const std::string said = ": the new file needs " + std::to_string(needs) +
					 " bytes; " + c.whose + " " + std::to_string(c.id) +
					 "'s quota leaves " + std::to_string(c.left) + ")\n";
		if (c.left < needs) {
			EXPECT_EQ(check, EDQUOT) << check_report;
			EXPECT_TRUE(check_report.ends_with("(reserving " +
							   std::to_string(image.size()) +
							   " bytes for the new file in " +
							   disk.path() + said))
				<< check_report;
			EXPECT_EQ(upgrade, EDQUOT) << s.report(upgrade);
			const std::string report = s.report(EDQUOT);
			EXPECT_TRUE(report.ends_with(said)) << report;
			EXPECT_TRUE(std::regex_search(
				report, std::regex("\\(reserving " + std::to_string(image.size()) +
						   " bytes for the new file " +
						   support::temporary_pattern("db") + ": ")))
				<< report;
			EXPECT_EQ(quota.writes, 0);
			EXPECT_EQ(support::read_file(path), image);
		} else {
			EXPECT_EQ(check, 0) << check_report;
			EXPECT_EQ(upgrade, 0) << s.report(upgrade);
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
			EXPECT_EQ(support::stat_of(path).st_uid, support::USER_A);
		}
		EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
	}
}

} // namespace

// The same file on a file system with room for a copy of the original but
// not for the larger new file: the check foresees what the upgrade meets
// as it packs, and the original stays as it was.
TEST(Room, ForTheOriginalsSizeOnlyIsForeseenByTheCheck)
{
	std::vector<fixture::Record> recs;
	for (int i = 0; i < 2800; i++)
		recs.push_back(entry_of_63(i));
	const auto original = fixture::encode(fixture::make(1, 512, recs));

	support::Mount disk(support::Tmpfs{std::to_string(2 * kib(original.size()) + 4) + "k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string path = disk.file("db");
	support::write_file(path, original);

	support::Session s(disk.path());
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), ENOSPC);
	EXPECT_TRUE(std::regex_search(s.report(ENOSPC),
				      std::regex("\\(reserving [0-9]+ bytes for the new file in " +
						 disk.path() + "\\)\n$")))
		<< s.report(ENOSPC);
	EXPECT_EQ(s.upgrade(path), ENOSPC);
	EXPECT_EQ(support::read_file(path), original);
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
}
