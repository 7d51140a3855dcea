// vesk_upgrade and vesk_inspect -u as root on a user's files in a small
// ext4 of their own: a file that is mostly holes keeps them and is judged
// by its data, however much it claims, and a file is held to the share of
// its owner, not of root who runs the upgrade.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fd.h"
#include "files.h"
#include "mount.h"
#include "tool.h"

namespace {

using support::Bytes;

constexpr const char *NAME = "a.vesk";
constexpr const char *FILLER = "filler";
const std::string NO_SPACE = std::strerror(ENOSPC);
constexpr std::uint32_t PAGE = 4096;

struct Disk {
	// 64 MiB, 5 in 100 of its blocks kept for root.
	support::Mount mount{support::Image{"ext4", 64, {"-q", "-m", "5"}}};
	std::string why;

	Disk()
	{
		if (::geteuid() != 0)
			why = "mounting an image needs root";
		else if (!mount.unavailable().empty())
			why = mount.unavailable();
		else
			why = support::cannot_run_as({support::USER_A, support::GROUP_A, {}});
		if (why.empty()) {
			const std::string dir = mount.path();
			EXPECT_EQ(::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
			EXPECT_EQ(::chown(dir.c_str(), support::USER_A, support::GROUP_A), 0);
		}
	}
};

// A format 2 file of records, its meta page claiming pages more pages,
// the file that long, and a page of zeros written at each of at (in
// pages): holes but for those.
Bytes write_sparse(const std::string &path, const std::vector<fixture::Record> &recs,
		   std::uint32_t pages, std::vector<std::uint32_t> at)
{
	Bytes image = fixture::encode(fixture::make(2, PAGE, recs));
	fixture::poke32(image, 12, pages);
	fixture::seal(image);
	support::write_file(path, image);
	support::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
	EXPECT_EQ(::ftruncate(fd.get(), off_t(pages) * PAGE), 0);
	const Bytes zeros(PAGE, 0);
	for (std::uint32_t page : at)
		EXPECT_EQ(::pwrite(fd.get(), zeros.data(), PAGE, off_t(page) * PAGE), ssize_t(PAGE));
	return image;
}

support::Result inspect(const std::string &dir)
{
	return support::run(support::inspect_command({"-u", "-h", dir, NAME}, dir));
}

support::Result upgrade(const std::string &dir)
{
	return support::run(support::tool_command({.args = {"-h", dir, NAME}, .cwd = dir}));
}

std::uint64_t available(const std::string &dir)
{
	struct statvfs st;
	EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
	return std::uint64_t(st.f_bavail) * st.f_frsize;
}

// A user's file of two data ranges that claims twice the file system:
// checked and upgraded by root, its new file has the same ranges of data
// and the same bytes, the holes between them holes still.
TEST(Sparse, AFileOfHolesIsJudgedByItsDataAndKeepsItsHoles)
{
	Disk disk;
	if (!disk.why.empty())
		GTEST_SKIP() << disk.why;
	const std::string dir = disk.mount.path(), path = disk.mount.file(NAME);
	const auto recs = fixture::records(10);
	const std::uint32_t pages = 32768; // 128 MiB
	write_sparse(path, recs, pages, {pages / 2});
	ASSERT_EQ(::chown(path.c_str(), support::USER_A, support::GROUP_A), 0);
	const auto ranges = support::data_ranges(path);
	ASSERT_EQ(ranges.size(), 2u);
	const Bytes before = support::read_file(path);

	const auto check = inspect(dir);
	EXPECT_EQ(check.exit_code, 1) << support::describe(check);
	EXPECT_TRUE(check.out.ends_with(", would be upgraded\n")) << check.out;
	const auto run = upgrade(dir);
	ASSERT_EQ(run.exit_code, 0) << support::describe(run);
	EXPECT_EQ(run.err, "");

	struct stat st;
	ASSERT_EQ(::stat(path.c_str(), &st), 0);
	EXPECT_EQ(st.st_size, off_t(pages) * PAGE);
	EXPECT_EQ(st.st_uid, support::USER_A);
	EXPECT_LT(st.st_blocks * 512, 1 << 20);
	EXPECT_EQ(support::data_ranges(path), ranges);
	// Its pages of zeros are no format's, so only its meta page is read.
	const auto now = support::run(support::inspect_command({"-h", dir, NAME}, dir));
	EXPECT_EQ(now.out, std::string(NAME) + ": format 3, page size 4096, " + std::to_string(pages) +
				   " pages, 10 records, duplicates unsorted, current\n")
		<< support::describe(now);
	// All but the meta page, which names the new format and a new id.
	const Bytes after = support::read_file(path);
	ASSERT_EQ(after.size(), before.size());
	EXPECT_TRUE(std::equal(after.begin() + PAGE, after.end(), before.begin() + PAGE));
	auto names = support::entries(dir);
	std::erase(names, "lost+found");
	EXPECT_EQ(names, std::vector<std::string>{NAME});
}

// The free space others may take set short of what the new file needs,
// root's share well past it: a file of root's is upgraded, a user's file is
// refused as its owner would be, whoever runs the upgrade, and so is one
// whose data alone needs more than is free, however small its claim beside
// the disk.
TEST(Sparse, RoomIsTheShareOfTheFilesOwner)
{
	Disk disk;
	if (!disk.why.empty())
		GTEST_SKIP() << disk.why;
	const std::string dir = disk.mount.path(), path = disk.mount.file(NAME);
	struct Case {
		const char *name;
		uid_t owner;
		bool sparse;
		bool upgraded;
	} cases[] = {
		{"roots_file", 0, false, true},
		{"users_file", support::USER_A, false, false},
		{"users_file_whose_data_is_short_of_room", support::USER_A, true, false},
	};
	const auto recs = fixture::records(20000, 0, 56, 7);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		::unlink(path.c_str());
		ASSERT_EQ(support::leave_free(dir, disk.mount.file(FILLER), 32u << 20), "");
		Bytes original;
		if (c.sparse) {
			// Data pages a quarter of the file apart, 8 MiB of holes
			// between, 4 MiB of them data all told.
			const std::uint32_t pages = 8192;
			std::vector<std::uint32_t> at;
			for (std::uint32_t p = 2048; p < pages; p += 2048)
				for (std::uint32_t i = 0; i < 256; i++)
					at.push_back(p + i);
			write_sparse(path, fixture::records(10), pages, at);
		} else
			original = support::write_db(path, fixture::make(2, PAGE, recs));
		ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner == 0 ? 0 : support::GROUP_A), 0);
		const Bytes before = support::read_file(path);
		struct stat st;
		ASSERT_EQ(::stat(path.c_str(), &st), 0);
		// Half the data's blocks left to others; root has 3.2 MiB more.
		ASSERT_EQ(support::leave_free(dir, disk.mount.file(FILLER),
					      std::uint64_t(st.st_blocks) * 512 / 2 / PAGE * PAGE),
			  "");
		ASSERT_LT(available(dir), std::uint64_t(st.st_blocks) * 512);

		const auto check = inspect(dir);
		const auto run = upgrade(dir);
		if (c.upgraded) {
			EXPECT_EQ(check.exit_code, 1) << support::describe(check);
			EXPECT_EQ(run.exit_code, 0) << support::describe(run);
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		} else {
			EXPECT_EQ(check.exit_code, 2) << support::describe(check);
			EXPECT_TRUE(check.err.starts_with("vesk_inspect: " + std::string(NAME) + ": " +
							  NO_SPACE + " ("))
				<< check.err;
			EXPECT_EQ(run.exit_code, 1) << support::describe(run);
			EXPECT_TRUE(support::report_matches(run.err, NAME, NO_SPACE, ".*")) << run.err;
			EXPECT_EQ(support::read_file(path), before);
		}
		auto names = support::entries(dir);
		std::erase(names, "lost+found");
		EXPECT_EQ(names, (std::vector<std::string>{NAME, FILLER}));
	}
}

} // namespace
