// Whose leftovers an upgrade removes: the caller's, and those of the file's
// owner (root upgrading a user's file removes what that user's crashed run
// left), never anybody else's; and another user's told all the same.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"
#include "tool.h"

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

// Only an owner may keep a file's access time as it reads: another user's
// leftover is read without keeping it, and told by its bytes all the same.
TEST(LeftoversOfAnotherUser, AreToldByTheirBytes)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving files to other users needs root";
	support::Scratch dir;
	ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 4096, fixture::records(100, 0, 40)));
	const std::string left = dir.file(".db.vesk-upgrade.0wner5");
	support::write_file(left, std::vector<std::uint8_t>(8192, 0));
	for (const std::string &file : {path, left}) {
		ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
		ASSERT_EQ(::chown(file.c_str(), support::USER_B, support::GROUP_B), 0);
	}
	std::string why;
	const int kind = support::with_db_as(
		{support::USER_A, support::GROUP_A, {}},
		[&](vesk_db *db) {
			// The kind of each leftover told, and how many were.
			int seen[2] = {0, 0};
			const auto note = [](void *arg, const vesk_leftover *l) {
				static_cast<int *>(arg)[0] = l->kind;
				static_cast<int *>(arg)[1]++;
				return 0;
			};
			if (vesk_db_leftovers(db, path.c_str(), note, seen) != 0)
				return 250;
			return seen[1] == 1 ? seen[0] : 251;
		},
		why);
	if (!why.empty())
		GTEST_SKIP() << why;
	EXPECT_EQ(kind, VESK_LEFTOVER_PARTIAL) << "250: the listing failed, 251: not one leftover";
}

} // namespace
