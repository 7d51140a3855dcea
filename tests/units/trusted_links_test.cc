// Whose links a walk trusts where the caller is not root, whom the rule
// cannot tell from root; the links of /proc, which the kernel follows:
// their owners are checked as any other link's, and a file reached through
// one is taken only where the link's text names it too; and loops that
// pass through directories or /proc on their way, which end all the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fd.h"
#include "files.h"
#include "fs/io.h"
#include "fs/resolve.h"
#include "inprocess.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::GROUP_A, support::USER_A, support::USER_B;

TEST(NormalCaller, TrustsItsOwnRootsAndTheFileOwnersLinks)
{
	const struct {
		const char *name;
		uid_t link_owner;
		int code;
	} links[] = {
		{"callers", USER_A, 0},
		{"roots", 0, 0},
		{"file_owners", USER_B, 0},
		{"another_users", USER_B + 1, EACCES},
	};
	support::Scratch dir;
	ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
	const std::string db = dir.file("db");
	support::write_file(db, support::Bytes{'d', 'b'});
	ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
	if (::geteuid() == 0) {
		ASSERT_EQ(::chown(db.c_str(), USER_B, USER_B), 0);
	}
	for (const auto &l : links) {
		const std::string link = dir.file(std::string("link_") + l.name);
		ASSERT_EQ(::symlink("db", link.c_str()), 0);
		if (::geteuid() == 0) {
			ASSERT_EQ(::lchown(link.c_str(), l.link_owner, l.link_owner), 0);
		}
		std::string why;
		const int code = support::as_user(
			{USER_A, GROUP_A, {}},
			[&] {
				vesk::Entry entry;
				std::string detail;
				const int walked = vesk::resolve(link, entry, detail);
				return walked != 0 ? walked : entry.base == "db" ? 0 : 254;
			},
			why);
		if (!why.empty())
			GTEST_SKIP() << why;
		EXPECT_EQ(code, l.code) << l.name;
	}
}

// The real calls, but a link of this process's /proc/PID/fd shows OTHER
// for its owner.
class ProcLinkOwner final : public vesk::IoWrapper {
public:
	static constexpr uid_t OTHER = 40003;
	ProcLinkOwner() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~ProcLinkOwner() override { vesk::set_io(previous_); }

	int fstat(int fd, struct stat &st) override
	{
		const int code = IoWrapper::fstat(fd, st);
		if (code == 0 && S_ISLNK(st.st_mode) &&
		    support::path_of_fd(fd).starts_with(fds_ + "/"))
			st.st_uid = OTHER;
		return code;
	}

	const std::string fds_ = "/proc/" + std::to_string(::getpid()) + "/fd";

private:
	vesk::Io *previous_;
};

// To a file, or to the directory the rest of the name is walked in.
TEST(ProcLink, OfAnotherUserIsRefused)
{
	support::Scratch dir;
	support::write_file(dir.file("db"), support::Bytes{'d', 'b'});
	support::Fd file(::open(dir.file("db").c_str(), O_RDONLY | O_CLOEXEC));
	support::Fd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(file && directory);
	for (const auto &[fd, rest] : {std::pair{file.get(), ""}, {directory.get(), "/db"}}) {
		ProcLinkOwner io;
		const std::string link = io.fds_ + "/" + std::to_string(fd);
		vesk::Entry entry;
		std::string detail;
		EXPECT_EQ(vesk::resolve(link + rest, entry, detail), EACCES) << link + rest;
		EXPECT_EQ(detail, "link " + link + " belongs to uid " +
					  std::to_string(ProcLinkOwner::OTHER));
	}
}

// A deleted file's link reads "NAME (deleted)": a file of that name is
// another file, which the walk must not take for the kernel's.
TEST(ProcLink, ToAFileItsTextDoesNotNameLeadsNowhere)
{
	support::Scratch dir;
	support::write_file(dir.file("db"), support::Bytes{'d', 'b'});
	support::write_file(dir.file("db (deleted)"), support::Bytes{'n', 'o'});
	support::Fd fd(::open(dir.file("db").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::unlink(dir.file("db").c_str()), 0);
	const std::string link = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd.get());
	vesk::Entry entry;
	std::string detail;
	EXPECT_EQ(vesk::resolve(link, entry, detail), ENOENT);
	EXPECT_EQ(detail, "link " + link + " leads to a file its text does not name");
}

// However a loop goes round, the links met on the way are counted.
TEST(Loop, ThroughADirectoryOrProcEnds)
{
	support::Scratch dir;
	support::Fd here(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(here);
	ASSERT_EQ(::symlink("./spin", dir.file("spin").c_str()), 0);
	ASSERT_EQ(::symlink("up/../down", dir.file("down").c_str()), 0);
	ASSERT_EQ(::mkdir(dir.file("up").c_str(), 0755), 0);
	const std::string proc = "/proc/" + std::to_string(::getpid()) + "/fd/" +
				 std::to_string(here.get());
	ASSERT_EQ(::symlink((proc + "/round").c_str(), dir.file("round").c_str()), 0);
	for (const char *name : {"spin", "down", "round"}) {
		// In a child that a walk going round for good cannot keep.
		const pid_t pid = ::fork();
		if (pid == 0) {
			::alarm(10);
			vesk::Entry entry;
			std::string detail;
			support::end_child(vesk::resolve(dir.file(name), entry, detail));
		}
		int status = 0;
		ASSERT_EQ(::waitpid(pid, &status, 0), pid);
		ASSERT_TRUE(WIFEXITED(status)) << name << " did not end";
		EXPECT_EQ(WEXITSTATUS(status), ELOOP) << name;
	}
}

} // namespace
