// The calls for a name in an open directory: what the caller found is what
// is worked on, whatever is moved under its path meanwhile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;
using support::Session;

int add_left(void *arg, const vesk_leftover *left)
{
	static_cast<std::vector<std::string> *>(arg)->push_back(left->name);
	return 0;
}

// The three calls, each through the directory and the name.
struct AtCall {
	const char *name;
	int (*call)(vesk_db *db, int dir, const char *name, std::vector<std::string> &left,
		    vesk_file_info &info);
};

const AtCall at_calls[] = {
	{"upgrade",
	 [](vesk_db *db, int dir, const char *name, std::vector<std::string> &,
	    vesk_file_info &) { return vesk_db_upgrade_at(db, dir, name, 0); }},
	{"check",
	 [](vesk_db *db, int dir, const char *name, std::vector<std::string> &,
	    vesk_file_info &info) {
		 return vesk_db_check_at(db, dir, name, VESK_CHECK_UPGRADE, &info);
	 }},
	{"leftovers",
	 [](vesk_db *db, int dir, const char *name, std::vector<std::string> &left,
	    vesk_file_info &) { return vesk_db_leftovers_at(db, dir, name, add_left, &left); }},
};

struct At : testing::TestWithParam<AtCall> {};

// A folder found and held, then moved away and a link to another folder
// put in its place: the call works on the file in the held folder, and
// the other folder's file, which a name resolved afresh would reach, is
// not touched.
TEST_P(At, WorksInTheFolderHeldWhateverTakesItsPath)
{
	Scratch dir;
	const std::string top = dir.path();
	ASSERT_EQ(::mkdir((top + "/sub").c_str(), 0755), 0);
	ASSERT_EQ(::mkdir((top + "/other").c_str(), 0755), 0);
	const auto records = fixture::records(30, 0, 16);
	support::write_db(top + "/sub/db", fixture::make(1, 512, records));
	support::write_db(top + "/other/db", fixture::make(1, 1024, fixture::records(10, 0, 16, 2)));
	support::plant(top + "/sub/.db.vesk-upgrade.AAAAAA", support::Plant::regular, ::geteuid(),
		       ::getegid());
	support::plant(top + "/other/.db.vesk-upgrade.BBBBBB", support::Plant::regular,
		       ::geteuid(), ::getegid());
	const support::Snapshot other = support::snapshot(top + "/other/db");

	const support::Fd held(::open((top + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_GE(held.get(), 0);
	ASSERT_EQ(std::rename((top + "/sub").c_str(), (top + "/moved").c_str()), 0);
	ASSERT_EQ(::symlink("other", (top + "/sub").c_str()), 0);

	Session s(top);
	std::vector<std::string> left;
	vesk_file_info info{};
	ASSERT_EQ(GetParam().call(s.db(), held.get(), "db", left, info), 0) << s.report(0);

	EXPECT_EQ(support::snapshot(top + "/other/db"), other);
	EXPECT_TRUE(std::filesystem::exists(top + "/other/.db.vesk-upgrade.BBBBBB"));
	const std::string name = GetParam().name;
	if (name == "upgrade") {
		EXPECT_EQ(support::check_upgraded(top + "/moved/db", records, 0), "");
		// The leftover of the file worked on went, as the upgrade's own.
		EXPECT_FALSE(std::filesystem::exists(top + "/moved/.db.vesk-upgrade.AAAAAA"));
	} else if (name == "check") {
		EXPECT_EQ(info.page_size, 512u);
		EXPECT_EQ(info.records, records.size());
	} else {
		EXPECT_EQ(left, std::vector<std::string>{".db.vesk-upgrade.AAAAAA"});
	}
}

INSTANTIATE_TEST_SUITE_P(Calls, At, testing::ValuesIn(at_calls),
			 [](const auto &param) { return std::string(param.param.name); });

// One component: a path would be walked again from the directory.
TEST(AtName, IsOneComponentInTheDirectoryGiven)
{
	Scratch home, here;
	ASSERT_EQ(::mkdir(here.file("sub").c_str(), 0755), 0);
	support::write_db(here.file("sub/db"), fixture::make(1, 512, fixture::records(5, 0, 8)));
	support::write_db(home.file("db"), fixture::make(1, 512, fixture::records(5, 0, 8)));
	const support::Snapshot in_home = support::snapshot(home.file("db"));
	const support::Fd dir(::open(here.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_GE(dir.get(), 0);
	Session s(home.path());
	vesk_file_info info{};
	std::vector<std::string> left;

	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "sub/db", 0), EINVAL);
	EXPECT_EQ(vesk_db_check_at(s.db(), dir.get(), "sub/db", 0, &info), EINVAL);
	EXPECT_EQ(vesk_db_leftovers_at(s.db(), dir.get(), "/db", add_left, &left), EINVAL);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), nullptr, 0), EINVAL);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "", 0), ENOENT);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "db", 0x8000), EINVAL);
	EXPECT_EQ(vesk_db_leftovers_at(s.db(), dir.get(), "db", nullptr, nullptr), EINVAL);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), -1, "db", 0), EBADF);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "sub", 0), EISDIR);
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "..", 0), EISDIR);

	// A failure names the file in the directory as it is now.
	EXPECT_EQ(vesk_db_upgrade_at(s.db(), dir.get(), "missing", 0), ENOENT);
	EXPECT_EQ(s.report(ENOENT), std::string("upgrade: ") + std::strerror(ENOENT) +
					    " (opening " + here.path() + "/missing)\n");

	// AT_FDCWD is the current directory, as for the system's calls, not
	// the home.
	const support::Fd was(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_EQ(::chdir(here.file("sub").c_str()), 0);
	const int code = vesk_db_upgrade_at(s.db(), AT_FDCWD, "db", 0);
	ASSERT_EQ(::fchdir(was.get()), 0);
	EXPECT_EQ(code, 0) << s.report(code);
	EXPECT_EQ(support::snapshot(home.file("db")), in_home);
	fixture::Db upgraded;
	ASSERT_EQ(support::decode_file(here.file("sub/db"), upgraded), "");
	EXPECT_EQ(upgraded.version, 3u);
}

// A link at the name is followed by the rule for links alone: a link of
// another user to a file of root's is refused; one of the caller's own is
// followed, and the link stays.
TEST(AtName, LinkThereKeepsTheRuleForLinks)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "a link of another user can be planted by root only";
	Scratch dir;
	const auto records = fixture::records(5, 0, 8);
	support::write_db(dir.file("target"), fixture::make(1, 512, records));
	const support::Snapshot before = support::snapshot(dir.file("target"));
	ASSERT_EQ(::symlink("target", dir.file("theirs").c_str()), 0);
	ASSERT_EQ(::lchown(dir.file("theirs").c_str(), support::USER_A, support::GROUP_A), 0);
	ASSERT_EQ(::symlink("target", dir.file("mine").c_str()), 0);
	const support::Fd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	Session s(dir.path());

	EXPECT_EQ(vesk_db_upgrade_at(s.db(), held.get(), "theirs", 0), EACCES);
	EXPECT_EQ(s.report(EACCES), std::string("upgrade: ") + std::strerror(EACCES) + " (link " +
					    dir.path() + "/theirs belongs to uid " +
					    std::to_string(support::USER_A) + ")\n");
	vesk_file_info info{};
	EXPECT_EQ(vesk_db_check_at(s.db(), held.get(), "theirs", 0, &info), EACCES);
	EXPECT_EQ(support::snapshot(dir.file("target")), before);

	ASSERT_EQ(vesk_db_upgrade_at(s.db(), held.get(), "mine", 0), 0) << s.report(0);
	EXPECT_EQ(support::check_upgraded(dir.file("target"), records, 0), "");
	struct stat st;
	ASSERT_EQ(::lstat(dir.file("mine").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
}

} // namespace
