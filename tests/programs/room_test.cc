// vesk_inspect -u and vesk_upgrade near a full file system: with the free
// space at the new file's size and a few blocks more or less, the check's
// answer is the upgrade's, to the block, on file systems whose reservations
// take blocks of their own (XFS, ext4, btrfs) as on those that take none.
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "files.h"
#include "mount.h"
#include "tool.h"

namespace {

using support::Bytes;

constexpr const char *NAME = "a.vesk";
constexpr const char *FILLER = "filler";
const std::string NO_SPACE = std::strerror(ENOSPC);

// Entries of 73 bytes: 56 fill a 4096-byte format 1 page, 55 a format 3
// one; of 63 bytes, 8 fill a 512-byte page and 7: format 1's new file
// outgrows its first reservation.
std::vector<fixture::Record> records(std::size_t n, std::uint32_t page)
{
	return fixture::records(n, 0, page == 512 ? 46 : 56, 7);
}

using Make = std::unique_ptr<support::Mount> (*)();

struct RoomCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	// The data pages shared with the original: the new file needs room
	// for its meta page alone, and the free space is counted from none, up
	// to 48 blocks (a new file on XFS asks for more than 40).
	bool cloned = false;
	// About 1.5 MiB of entries, or as many as make a file of other size.
	std::size_t records = 20000;
	// The swap copies the original up first (fuse-overlayfs): its room
	// counts too.
	bool copies_up = false;
	// Pages smaller than a block: writes that end inside one.
	std::uint32_t page = 4096;
	// Run by a user who owns the file and its directory, whom the blocks
	// kept for root are not for.
	bool as_user = false;
	// The bytes root may take beyond what statvfs leaves others.
	std::uint64_t kept_for_root = 0;
};

void PrintTo(const RoomCase &c, std::ostream *os) { *os << c.name; }

std::uint64_t block_of(const std::string &dir)
{
	struct statvfs st;
	EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
	return st.f_frsize;
}

class NearlyFull : public testing::TestWithParam<RoomCase> {};

// Blocks past the new file's size, from a few short of it to 16 more: at
// each, the original is written anew and the filler leaves exactly that
// much; then vesk_inspect -u answers and vesk_upgrade runs.  Both refuse
// with ENOSPC, the file untouched and nothing beside it, or the check says
// it would be upgraded and the upgrade goes through.  Where a bound is
// more than the file system asks, both refuse alike; somewhere in the
// table each answer comes.
TEST_P(NearlyFull, TheChecksAnswerIsTheUpgradesToTheBlock)
{
	const RoomCase &c = GetParam();
	if (::geteuid() != 0)
		GTEST_SKIP() << "mounting an image needs root";
	const auto mount = c.fs();
	const support::Mount &disk = *mount;
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	const std::string dir = disk.path(), path = disk.file(NAME);
	std::optional<support::User> user;
	if (c.as_user) {
		user = support::User{support::USER_A, support::GROUP_A, {}};
		if (std::string why = support::cannot_run_as(*user); !why.empty())
			GTEST_SKIP() << why;
		ASSERT_EQ(::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
		ASSERT_EQ(::chown(dir.c_str(), user->uid, user->gid), 0);
	}
	const auto recs = records(c.records, c.page);
	const Bytes original = fixture::encode(fixture::make(c.format, c.page, recs));
	const std::uint64_t upgraded =
		c.format == 1 ? (fixture::pack(recs, c.page, 3).size() + 1) * c.page : original.size();
	ASSERT_TRUE(c.format == 2 || upgraded > original.size());
	const std::uint64_t block = block_of(dir);
	const auto blocks = [&](std::uint64_t bytes) { return (bytes + block - 1) / block * block; };
	const std::uint64_t base = (c.cloned ? 0 : blocks(upgraded)) +
				   (c.copies_up ? blocks(original.size()) : 0);

	int yes = 0, no = 0;
	for (int k = c.cloned ? 0 : -3; k <= (c.cloned ? 48 : 16); k++) {
		SCOPED_TRACE(testing::Message() << k << " blocks past the new file's size");
		// Room for the original again, whatever the last round left.
		::unlink(path.c_str());
		ASSERT_EQ(support::leave_free(dir, disk.file(FILLER),
					      blocks(original.size()) + 64 * block),
			  "");
		support::write_file(path, original);
		if (user) {
			ASSERT_EQ(::chown(path.c_str(), user->uid, user->gid), 0);
		}
		const std::uint64_t free = base + std::uint64_t(k) * block - c.kept_for_root;
		if (std::string why = support::leave_free(dir, disk.file(FILLER), free); !why.empty()) {
			// A few blocks from full, XFS gives the filler no more:
			// each reservation asks blocks beside its own.
			ASSERT_TRUE(c.cloned) << why;
			continue;
		}
		const auto check =
			support::run(support::inspect_command({"-u", "-h", dir, NAME}, dir, user));
		const auto upgrade = support::run(
			support::tool_command({.args = {"-h", dir, NAME}, .cwd = dir, .user = user}));
		const bool would = check.exit_code == 1 && check.err.empty() &&
				   check.out.ends_with(", would be upgraded\n");
		if (would) {
			yes++;
			EXPECT_EQ(upgrade.exit_code, 0) << support::describe(upgrade);
			EXPECT_EQ(upgrade.err, "");
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		} else {
			no++;
			EXPECT_EQ(check.exit_code, 2) << support::describe(check);
			EXPECT_TRUE(check.err.starts_with("vesk_inspect: " + std::string(NAME) + ": " +
							  NO_SPACE + " ("))
				<< check.err;
			EXPECT_EQ(upgrade.exit_code, 1) << support::describe(upgrade);
			EXPECT_TRUE(support::report_matches(upgrade.err, NAME, NO_SPACE, ".*")) << upgrade.err;
			EXPECT_EQ(support::read_file(path), original);
		}
		auto names = support::entries(dir);
		std::erase(names, "lost+found");
		EXPECT_EQ(names, (std::vector<std::string>{NAME, FILLER}));
	}
	EXPECT_GT(yes, 0);
	EXPECT_GT(no, 0);
}

std::unique_ptr<support::Mount> xfs()
{
	return std::make_unique<support::Mount>(support::Image{"xfs", 300, {"-q", "-m", "reflink=0"}});
}
// Where files may have 2^48 extents, XFS asks exactly the bound.
std::unique_ptr<support::Mount> xfs_large_extent_counts()
{
	return std::make_unique<support::Mount>(
		support::Image{"xfs", 300, {"-q", "-m", "reflink=0", "-i", "nrext64=1"}});
}
std::unique_ptr<support::Mount> xfs_reflink()
{
	return std::make_unique<support::Mount>(support::Image{"xfs", 300, {"-q", "-m", "reflink=1"}});
}
// ext4 without blocks kept for root, so that what root may take is what
// statvfs leaves others.
std::unique_ptr<support::Mount> ext4_1k()
{
	return std::make_unique<support::Mount>(
		support::Image{"ext4", 64, {"-q", "-b", "1024", "-m", "0"}});
}
std::unique_ptr<support::Mount> ext4_1k_larger()
{
	return std::make_unique<support::Mount>(
		support::Image{"ext4", 128, {"-q", "-b", "1024", "-m", "0"}});
}
std::unique_ptr<support::Mount> ext4()
{
	return std::make_unique<support::Mount>(support::Image{"ext4", 64, {"-q", "-m", "0"}});
}
// With the blocks ext4 keeps for root (5 in 100).
std::unique_ptr<support::Mount> ext4_1k_kept_for_root()
{
	return std::make_unique<support::Mount>(support::Image{"ext4", 64, {"-q", "-b", "1024"}});
}
std::unique_ptr<support::Mount> btrfs()
{
	return std::make_unique<support::Mount>(support::Image{"btrfs", 256, {"-q"}});
}
std::unique_ptr<support::Mount> tmpfs()
{
	return std::make_unique<support::Mount>(support::Tmpfs{"16m"});
}
// No fallocate there: the free space stands for the reservation.
std::unique_ptr<support::Mount> exfat()
{
	return std::make_unique<support::Mount>(support::ExfatFuse{32});
}
std::unique_ptr<support::Mount> ntfs()
{
	return std::make_unique<support::Mount>(support::Ntfs3g{32});
}
// The original written through the overlay, so in its upper layer.
std::unique_ptr<support::Mount> overlay()
{
	return std::make_unique<support::Mount>(support::Overlay{"16m"});
}
std::unique_ptr<support::Mount> fuse_overlay()
{
	return std::make_unique<support::Mount>(support::Overlay{"16m", true});
}

const RoomCase room_cases[] = {
	{"xfs_format1", xfs, 1},
	{"xfs_format2", xfs, 2},
	{"xfs_format1_small_pages", xfs, 1, false, 30000, false, 512},
	{"xfs_large_extent_counts_format1", xfs_large_extent_counts, 1},
	{"xfs_large_extent_counts_format2", xfs_large_extent_counts, 2},
	{"xfs_reflink_format2_cloned", xfs_reflink, 2, true},
	{"ext4_1k_format1", ext4_1k, 1},
	{"ext4_1k_format2", ext4_1k, 2},
	{"ext4_1k_format1_small_pages", ext4_1k, 1, false, 30000, false, 512},
	// A file of 46 MiB in blocks of 1 KiB spans more block groups than the
	// inode holds extents: a block of the extent tree comes with them.
	{"ext4_1k_format2_tree", ext4_1k_larger, 2, false, 640000},
	{"ext4_1k_kept_for_root_format1_as_a_user", ext4_1k_kept_for_root, 1, false, 20000, false,
	 4096, true},
	{"ext4_1k_kept_for_root_format2_as_a_user", ext4_1k_kept_for_root, 2, false, 20000, false,
	 4096, true},
	// mke2fs keeps 5 in 100 of the 65536 blocks for root, 3.2 MiB: a file
	// of 8 MiB.
	{"ext4_1k_kept_for_root_format2", ext4_1k_kept_for_root, 2, false, 110000, false, 4096,
	 false, 65536 * 5 / 100 * 1024},
	{"ext4_format1", ext4, 1},
	{"ext4_format2", ext4, 2},
	{"btrfs_format1", btrfs, 1},
	{"btrfs_format1_small_pages", btrfs, 1, false, 30000, false, 512},
	{"btrfs_format2_cloned", btrfs, 2, true},
	{"tmpfs_format1", tmpfs, 1},
	{"tmpfs_format2", tmpfs, 2},
	// Smaller files where FUSE writes them slowly.
	{"exfat_format1", exfat, 1, false, 3000},
	{"exfat_format2", exfat, 2, false, 3000},
	{"ntfs_format1", ntfs, 1, false, 3000},
	{"ntfs_format2", ntfs, 2, false, 3000},
	{"overlay_format1", overlay, 1},
	{"overlay_format2", overlay, 2},
	{"fuse_overlay_format1", fuse_overlay, 1, false, 20000, true},
	{"fuse_overlay_format2", fuse_overlay, 2, false, 20000, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, NearlyFull, testing::ValuesIn(room_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
