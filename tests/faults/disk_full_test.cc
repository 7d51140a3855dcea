// A real file system running out of space during an upgrade: a small tmpfs
// holds the original, and the new copy does not fit beside it.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "harness.h"

namespace {

// A tmpfs of the given size on a fresh directory, unmounted when it goes.
class SmallDisk {
public:
	explicit SmallDisk(const std::string &size) : dir_("vesk-disk-full")
	{
		std::string options = "size=" + size + ",mode=0755";
		if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0)
			mounted_ = true;
		else
			why_ = std::strerror(errno);
	}
	~SmallDisk()
	{
		if (mounted_)
			::umount2(dir_.path().c_str(), MNT_DETACH);
	}
	SmallDisk(const SmallDisk &) = delete;
	SmallDisk &operator=(const SmallDisk &) = delete;

	bool mounted() const { return mounted_; }
	const std::string &why() const { return why_; }
	std::string file(const std::string &name) const { return dir_.file(name); }
	const std::string &path() const { return dir_.path(); }

private:
	support::Scratch dir_;
	bool mounted_ = false;
	std::string why_;
};

class DiskFull : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(DiskFull, UpgradeFailsWithTheOriginalIntact)
{
	SmallDisk disk("256k");
	if (!disk.mounted())
		GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount "
				"rights): " << disk.why();

	// About 160 KiB: it fits, a second copy does not.
	auto records = fixture::records(1400, 0, 100, 9);
	auto original = fixture::encode(fixture::make(GetParam(), 4096, records));
	ASSERT_GT(original.size(), 128u * 1024);
	const std::string file = disk.file("full.vdb");
	fixture::write_file(file, original);

	auto r = support::run(harness::tool_command({file}));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, harness::upgrade_report(file, ENOSPC));
	EXPECT_TRUE(harness::contents(file) == original) << "the original changed";
	EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"full.vdb"});
}

INSTANTIATE_TEST_SUITE_P(, DiskFull, ::testing::Values(1u, 2u),
			 [](const auto &info) { return "format" + std::to_string(info.param); });

} // namespace
