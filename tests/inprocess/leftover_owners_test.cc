// Whose leftovers an upgrade removes: the caller's, and those of the file's
// owner (root upgrading a user's file removes what that user's crashed run
// left), never anybody else's.
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

TEST(LeftoversOfTheFilesOwner, AreRemovedAndOthersKept)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving files to other users needs root";
	support::Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(100, 0, 40)));
	ASSERT_EQ(::chown(path.c_str(), 40002, 40002), 0);
	// Incomplete new files, nothing but zeros.
	const std::string owners = dir.file(".db.vesk-upgrade.0wner5"),
			  others = dir.file(".db.vesk-upgrade.0thers");
	for (const auto &[left, uid] : {std::pair{owners, 40002}, {others, 40001}}) {
		support::write_file(left, std::vector<std::uint8_t>(8192, 0));
		ASSERT_EQ(::chown(left.c_str(), uid, uid), 0);
	}
	support::Session s(dir.path());
	ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
	EXPECT_EQ(support::decoded(path).version, 3u);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{".db.vesk-upgrade.0thers", "db"}));
}

} // namespace
