// A real file system without room for the upgrade: a small tmpfs holds the
// original, and the new copy does not fit beside it.  The run fails, and
// the file system is left as it was, free space included.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "mount.h"
#include "scratch.h"
#include "tool.h"

namespace {

class DiskFull : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DiskFull, UpgradeFailsWithTheOriginalIntact)
{
	support::Mount disk(support::Tmpfs{"256k"});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();

	// About 160 KiB: it fits, a second copy does not.
	auto records = fixture::records(1400, 0, 100, 9);
	auto original = fixture::encode(fixture::make(GetParam(), 4096, records));
	ASSERT_GT(original.size(), 128u * 1024);
	const std::string file = disk.file("full.vdb");
	support::write_file(file, original);
	struct statvfs before;
	ASSERT_EQ(::statvfs(disk.path().c_str(), &before), 0);

	auto r = support::run(support::tool_command({{file}}));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_TRUE(support::report_matches(r.err, file, std::strerror(ENOSPC),
					    "reserving [0-9]+ bytes for the new file " +
						    support::temporary_pattern("full.vdb")))
		<< r.err;
	EXPECT_TRUE(support::read_file(file) == original) << "the original changed";
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"full.vdb"});
	struct statvfs after;
	ASSERT_EQ(::statvfs(disk.path().c_str(), &after), 0);
	EXPECT_EQ(after.f_bfree, before.f_bfree) << "the free space changed";
}

INSTANTIATE_TEST_SUITE_P(, DiskFull, ::testing::Values(1u, 2u),
			 [](const auto &param_info) { return "format" + std::to_string(param_info.param); });

} // namespace
