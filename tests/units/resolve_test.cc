// A name taken apart into the components the walk takes one at a time,
// and the walk itself: which links it follows, through a seam that gives
// links (and files) the owners a case asks for, so that the rules of whose
// links are trusted run as any user.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "fd.h"
#include "files.h"
#include "fs/io.h"
#include "fs/resolve.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

struct Case {
	const char *path;
	std::vector<std::string> walked; // in the order they are walked
};

TEST(Components, AreWalkedFromTheFirst)
{
	const Case cases[] = {
		{"db", {"db"}},
		{"a/b/db", {"a", "b", "db"}},
		{"/srv/db", {"srv", "db"}},
		{"a//b///db", {"a", "b", "db"}},
		{"./db", {".", "db"}},
		{"../x/db", {"..", "x", "db"}},
		{"dir/", {"dir", "."}},	  // a trailing slash asks for a directory
		{"dir//", {"dir", "."}},
		{"/", {"."}},
		{"", {}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> todo;
		vesk::push_components(todo, c.path);
		const std::vector<std::string> walked(todo.rbegin(), todo.rend());
		EXPECT_EQ(walked, c.walked) << '"' << c.path << '"';
	}
}

// A link's target goes before what was left of the name.
TEST(Components, OfALinkComeBeforeTheRest)
{
	std::vector<std::string> todo;
	vesk::push_components(todo, "a/link/db");
	todo.pop_back(); // "a"
	todo.pop_back(); // "link", whose target is:
	vesk::push_components(todo, "../b/c");
	EXPECT_EQ(std::vector<std::string>(todo.rbegin(), todo.rend()),
		  (std::vector<std::string>{"..", "b", "c", "db"}));
}

// The real calls, but for the owners of the names in owners (relative to
// the scratch directory), which the looks at them show instead.
class Owners final : public vesk::IoWrapper {
public:
	Owners(const std::string &root, std::map<std::string, uid_t> owners)
		: IoWrapper(vesk::posix_io()), root_(root), owners_(std::move(owners)),
		  previous_(vesk::set_io(this))
	{
	}
	~Owners() override { vesk::set_io(previous_); }

	int fstat(int fd, struct stat &st) override
	{
		const int code = IoWrapper::fstat(fd, st);
		if (code == 0)
			fake(support::path_of_fd(fd), st);
		return code;
	}
	int stat(int dirfd, const char *path, int flags, struct stat &st) override
	{
		const int code = IoWrapper::stat(dirfd, path, flags, st);
		if (code == 0 && dirfd != AT_FDCWD)
			fake(support::path_of_fd(dirfd) + "/" + path, st);
		return code;
	}

private:
	void fake(const std::string &path, struct stat &st) const
	{
		if (path.starts_with(root_ + "/")) {
			if (auto it = owners_.find(path.substr(root_.size() + 1)); it != owners_.end())
				st.st_uid = it->second;
		}
	}

	std::string root_;
	std::map<std::string, uid_t> owners_;
	vesk::Io *previous_;
};

struct Walked {
	const char *name;
	std::string path; // {root} stands for the scratch directory
	std::map<std::string, uid_t> owners;
	int code;
	const char *ends_at = ""; // where it succeeds: the entry, relative to root or absolute
	const char *detail = "";  // a pattern, where it fails with one
};

void PrintTo(const Walked &w, std::ostream *os) { *os << w.name; }

// Neither the caller nor root.
const uid_t OTHER = ::geteuid() + 4242;

const Walked walks[] = {
	{"plain_file", "{root}/data/db", {}, 0, "data/db"},
	{"relative_name", "data/db", {}, 0, "data/db"},
	{"dot_dot_on_the_way", "{root}/data/sub/../db", {}, 0, "data/db"},
	{"directory_at_the_end", "{root}/data/sub", {}, 0, "data/sub"},
	{"slash_after_a_file", "{root}/data/db/", {}, ENOTDIR},
	{"missing_directory", "{root}/none/db", {}, ENOENT},
	{"missing_directory_behind_a_link", "{root}/dirlink/none/db", {}, ENOENT},
	{"file_behind_a_link_taken_for_a_directory", "{root}/mine/db", {}, ENOTDIR},
	// Against the current directory.
	{"link_alone", "mine", {}, 0, "data/db"},
	{"empty_name", "", {}, 0, "."},
	{"callers_link", "{root}/mine", {}, 0, "data/db"},
	{"roots_link", "{root}/mine", {{"mine", 0}}, 0, "data/db"},
	{"link_of_the_files_owner", "{root}/mine", {{"mine", OTHER}, {"data/db", OTHER}}, 0,
	 "data/db"},
	{"link_of_another_user", "{root}/mine", {{"mine", OTHER}}, EACCES, "",
	 "link {root}/mine belongs to uid {other}"},
	{"another_users_link_further_down_a_chain", "{root}/chain", {{"mine", OTHER}}, EACCES, "",
	 "link {root}/mine belongs to uid {other}"},
	{"another_users_link_to_a_directory", "{root}/dirlink/db", {{"dirlink", OTHER}}, EACCES,
	 "", "link {root}/dirlink belongs to uid {other}"},
	{"link_to_an_absolute_name", "{root}/absolute", {}, 0, "data/db"},
	{"link_to_the_root", "{root}/slash", {}, 0, "/"},
	{"link_to_a_link_in_a_linked_directory", "{root}/dirlink/back", {}, 0, "data/db"},
	{"dangling_link", "{root}/dangling", {}, ENOENT},
	{"loop", "{root}/loop_a", {}, ELOOP},
	{"forty_links", "{root}/deep1", {}, 0, "data/db"},
	{"forty_one_links", "{root}/deep0", {}, ELOOP},
};

class Walk : public testing::TestWithParam<Walked> {
protected:
	static void SetUpTestSuite()
	{
		scratch_ = new support::Scratch;
		const std::string r = scratch_->path();
		const auto link = [&](const std::string &to, const std::string &name) {
			ASSERT_EQ(::symlink(to.c_str(), (r + "/" + name).c_str()), 0) << name;
		};
		ASSERT_EQ(::mkdir((r + "/data").c_str(), 0755), 0);
		ASSERT_EQ(::mkdir((r + "/data/sub").c_str(), 0755), 0);
		support::write_file(r + "/data/db", support::Bytes{'d', 'b'});
		link("data/db", "mine");
		link("mine", "chain");
		link("data", "dirlink");
		link("../mine", "data/back");
		link(r + "/data/db", "absolute");
		link("/", "slash");
		link("nothing", "dangling");
		link("loop_b", "loop_a");
		link("loop_a", "loop_b");
		// deep0 -> deep1 -> ... -> deep40 -> data/db: 41 links from deep0.
		for (int i = 0; i < 40; i++)
			link("deep" + std::to_string(i + 1), "deep" + std::to_string(i));
		link("data/db", "deep40");
	}
	static void TearDownTestSuite() { delete scratch_; }
	static support::Scratch *scratch_;
};

support::Scratch *Walk::scratch_ = nullptr;

std::string with_root(std::string text, const std::string &root)
{
	for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
		text.replace(at, 6, root);
	if (auto at = text.find("{other}"); at != std::string::npos)
		text.replace(at, 7, std::to_string(OTHER));
	return text;
}

TEST_P(Walk, FollowsOnlyTheLinksThatMayBeTrusted)
{
	const Walked &w = GetParam();
	const std::string root = scratch_->path();
	// A relative name is taken against the current directory.
	const std::string cwd = std::filesystem::current_path();
	ASSERT_EQ(::chdir(root.c_str()), 0);
	vesk::Entry entry;
	std::string detail;
	int code;
	{
		Owners owners(root, w.owners);
		code = vesk::resolve(with_root(w.path, root), entry, detail);
	}
	ASSERT_EQ(::chdir(cwd.c_str()), 0);
	EXPECT_EQ(code, w.code) << detail;
	if (code == 0) {
		const bool absolute = w.ends_at[0] == '/';
		const std::string at = absolute ? w.ends_at : root + "/" + w.ends_at;
		struct stat want;
		ASSERT_EQ(::lstat(at.c_str(), &want), 0);
		EXPECT_EQ(entry.st.st_ino, want.st_ino);
		EXPECT_EQ(entry.st.st_dev, want.st_dev);
		if (!absolute) {
			EXPECT_EQ(support::path_of_fd(entry.dir.get()) + "/" + entry.base, at);
		}
	}
	if (*w.detail) {
		EXPECT_EQ(detail, with_root(w.detail, root));
	}
}

INSTANTIATE_TEST_SUITE_P(Names, Walk, testing::ValuesIn(walks),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The links of /proc lead where the kernel says; one that leads to a file
// its own text does not name (a deleted one) leads nowhere.
TEST(WalkProc, FollowsTheKernelsLinks)
{
	support::Scratch dir;
	support::write_file(dir.file("db"), support::Bytes{'d', 'b'});
	support::Fd fd(::open(dir.file("db").c_str(), O_RDONLY | O_CLOEXEC));
	const std::string name = "/proc/self/fd/" + std::to_string(fd.get());
	vesk::Entry entry;
	std::string detail;
	ASSERT_EQ(vesk::resolve(name, entry, detail), 0) << detail;
	EXPECT_EQ(entry.base, "db");
	EXPECT_EQ(entry.st.st_ino, support::stat_of(dir.file("db")).st_ino);
	ASSERT_EQ(::unlink(dir.file("db").c_str()), 0);
	EXPECT_EQ(vesk::resolve(name, entry, detail), ENOENT);
}

// A link of /proc to a directory is walked on in it, or is the directory
// itself; one to a file has no directory to walk on in.
TEST(WalkProc, ToADirectoryOrAFile)
{
	support::Scratch dir;
	support::write_file(dir.file("db"), support::Bytes{'d', 'b'});
	support::Fd fd(::open(dir.file("db").c_str(), O_RDONLY | O_CLOEXEC));
	vesk::Entry entry;
	std::string detail;
	ASSERT_EQ(vesk::resolve("/proc/self/cwd", entry, detail), 0) << detail;
	EXPECT_TRUE(S_ISDIR(entry.st.st_mode));
	EXPECT_EQ(entry.st.st_ino, support::stat_of(".").st_ino);
	const std::string file = "/proc/self/fd/" + std::to_string(fd.get());
	EXPECT_EQ(vesk::resolve(file + "/db", entry, detail), ENOTDIR);
}

// The real calls, but every link reads empty, as a FUSE file system may
// give it.
class EmptyLinks final : public vesk::IoWrapper {
public:
	EmptyLinks() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~EmptyLinks() override { vesk::set_io(previous_); }
	int readlink(int, const char *, char *, std::size_t, std::size_t &done) override
	{
		done = 0;
		return 0;
	}

private:
	vesk::Io *previous_;
};

TEST(Walk, LinkWithoutTextLeadsNowhere)
{
	support::Scratch dir;
	support::write_file(dir.file("db"), support::Bytes{'d', 'b'});
	ASSERT_EQ(::symlink("db", dir.file("link").c_str()), 0);
	EmptyLinks io;
	vesk::Entry entry;
	std::string detail;
	EXPECT_EQ(vesk::resolve(dir.file("link"), entry, detail), ENOENT);
}

// Every call of a walk through links, by their text and by the kernel's,
// fails in turn: the walk ends with its code, never with an entry.
TEST(WalkFaults, EveryFailedCallIsTheWalksCode)
{
	support::Scratch dir;
	const std::string r = dir.path();
	ASSERT_EQ(::mkdir((r + "/data").c_str(), 0755), 0);
	support::write_file(r + "/data/db", support::Bytes{'d', 'b'});
	ASSERT_EQ(::symlink("data/db", (r + "/relative").c_str()), 0);
	ASSERT_EQ(::symlink((r + "/relative").c_str(), (r + "/absolute").c_str()), 0);
	ASSERT_EQ(::symlink("data", (r + "/dirlink").c_str()), 0);
	support::Fd file(::open((r + "/data/db").c_str(), O_RDONLY | O_CLOEXEC));
	support::Fd here(::open(r.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	const std::string fds = "/proc/self/fd/";
	for (const std::string &name :
	     {r + "/absolute", r + "/dirlink/db", fds + std::to_string(file.get()),
	      fds + std::to_string(here.get()) + "/dirlink/db"}) {
		SCOPED_TRACE(name);
		int k = 1;
		for (;; k++) {
			ASSERT_LT(k, 100) << "no end to the calls";
			int calls = 0;
			vesk::Call failed = vesk::Call::close;
			vesk::Entry entry;
			std::string detail;
			int code;
			{
				support::TestIo io;
				// A close frees the descriptor whatever it returns; a
				// link's place is named by a descriptor's number where
				// the kernel will not name it.
				io.hook = [&](const vesk::CallArgs &args) {
					const bool naming = args.call == vesk::Call::readlink &&
							    args.fd == AT_FDCWD;
					if (args.call == vesk::Call::close || naming || ++calls != k)
						return 0;
					failed = args.call;
					return EIO;
				};
				code = vesk::resolve(name, entry, detail);
			}
			if (calls < k) {
				EXPECT_EQ(code, 0) << detail;
				EXPECT_EQ(entry.base, "db");
				break;
			}
			EXPECT_EQ(code, EIO) << "call " << k << ", a " << vesk::call_name(failed) << ": " << detail;
		}
		EXPECT_GT(k, 5);
	}
}

} // namespace
