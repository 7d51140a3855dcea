// Which file a name on the command line reaches: relative names against the
// home, symbolic links followed when their owners may be trusted.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;

bool is_format(const std::string &path, std::uint32_t version)
{
	fixture::Db db;
	return support::decode_file(path, db) == "" && db.version == version;
}

// A home and a working directory, each with a format 1 "db" and "sub/db":
// every run must upgrade exactly one of the four.
struct NameCase {
	const char *name;
	std::vector<std::string> args;  // "{home}" and "{cwd}" stand for the paths
	std::vector<std::string> env;   // likewise
	const char *upgraded;           // "{home}/db", "{cwd}/sub/db", ...
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

std::string expand(std::string s, const std::string &home, const std::string &cwd)
{
	for (auto [word, path] : {std::pair{"{home}", home}, std::pair{"{cwd}", cwd}}) {
		auto at = s.find(word);
		if (at != std::string::npos)
			s.replace(at, std::strlen(word), path);
	}
	return s;
}

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, ReachExactlyTheOneFile)
{
	const NameCase &c = GetParam();
	Scratch top;
	const std::string home = top.file("home"), cwd = top.file("cwd");
	const auto db = fixture::make(1, 512, fixture::records(40));
	for (const auto &d : {home, cwd}) {
		ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
		support::write_db(d + "/db", db);
		support::write_db(d + "/sub/db", db);
	}
	support::ToolRun run{{}, cwd, {}};
	for (const auto &a : c.args)
		run.args.push_back(expand(a, home, cwd));
	for (const auto &e : c.env)
		run.env.push_back(expand(e, home, cwd));

	auto r = support::run_tool(run);
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	const std::string upgraded = expand(c.upgraded, home, cwd);
	for (const auto &d : {home, cwd}) {
		for (const auto &f : {d + "/db", d + "/sub/db"})
			EXPECT_TRUE(is_format(f, f == upgraded ? 3 : 1)) << f;
		EXPECT_EQ(support::entries(d), (std::vector<std::string>{"db", "sub"}));
		EXPECT_EQ(support::entries(d + "/sub"), std::vector<std::string>{"db"});
	}
}

const NameCase name_cases[] = {
	{"relative_against_h", {"-h", "{home}", "db"}, {}, "{home}/db"},
	{"relative_path_against_h", {"-h", "{home}", "sub/db"}, {}, "{home}/sub/db"},
	{"h_itself_relative", {"-h", "../home", "sub/db"}, {}, "{home}/sub/db"},
	{"absolute_ignores_h", {"-h", "{home}", "{cwd}/sub/db"}, {}, "{cwd}/sub/db"},
	{"home_from_VESK_HOME", {"db"}, {"VESK_HOME={home}"}, "{home}/db"},
	{"h_wins_over_VESK_HOME", {"-h", "{cwd}", "db"}, {"VESK_HOME={home}"}, "{cwd}/db"},
	{"no_home_is_the_working_directory", {"sub/db"}, {}, "{cwd}/sub/db"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Names, testing::ValuesIn(name_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

std::string link_text(const std::string &path)
{
	char buf[4096];
	ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
	return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(SymbolicLink, TargetIsUpgradedAndTheLinkStays)
{
	Scratch dir;
	const auto recs = fixture::records(80, 3);
	support::write_db(dir.file("target"), fixture::make(1, 1024, recs));
	ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);

	auto r = support::run_tool({{"-h", dir.path(), "link"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	struct stat st;
	ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(link_text(dir.file("link")), "target");
	EXPECT_TRUE(is_format(dir.file("target"), 3));
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "target"}));
}

TEST(SymbolicLink, ChainIntoAnotherDirectoryIsFollowedToItsEnd)
{
	Scratch here, there;
	support::write_db(there.file("db"), fixture::make(2, 512, fixture::records(80)));
	ASSERT_EQ(::symlink(there.file("db").c_str(), here.file("first").c_str()), 0);
	ASSERT_EQ(::symlink("first", here.file("second").c_str()), 0);

	auto r = support::run_tool({{"-h", here.path(), "second"}, here.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(is_format(there.file("db"), 3));
	EXPECT_EQ(link_text(here.file("first")), there.file("db"));
	EXPECT_EQ(link_text(here.file("second")), "first");
	// The temporary file was beside the target, and is gone.
	EXPECT_EQ(here.entries(), (std::vector<std::string>{"first", "second"}));
	EXPECT_EQ(there.entries(), std::vector<std::string>{"db"});
}


// A file with two names: the one given gets the new file, the other keeps
// the old one, as a snapshot made of hard links wants.
TEST(HardLink, OnlyTheNameGivenGetsTheNewFile)
{
	Scratch dir;
	support::write_db(dir.file("db"), fixture::make(1, 512, fixture::records(40)));
	ASSERT_EQ(::link(dir.file("db").c_str(), dir.file("snapshot").c_str()), 0);
	const auto old = support::snapshot(dir.file("snapshot"));

	auto r = support::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_TRUE(is_format(dir.file("db"), 3));
	EXPECT_EQ(support::snapshot(dir.file("snapshot")), old);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db", "snapshot"}));
}

// A link is followed only when it belongs to the caller (root here), to
// root, or to the owner of the file it leads to.  A link planted by anybody
// else is refused, with locking and without, and nothing is touched: the
// payroll a shop's owner points at stays as it was.
struct LinkCase {
	const char *name;
	std::vector<uid_t> owners; // of each link of the chain, the named one first
	uid_t target_owner;
	bool through_directory = false; // the link is a directory on the way
	const char *error = "";          // "" for success
	bool group_of_target = false;    // the links' group is the target's own
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }

class LinkOwner : public testing::TestWithParam<std::tuple<LinkCase, bool>> {};

constexpr uid_t ROOT = 0;

TEST_P(LinkOwner, DecidesWhetherTheLinkIsFollowed)
{
	const auto &[c, no_locking] = GetParam();
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving files and links to other users needs root";
	Scratch top;
	const std::string shop = top.file("shop"), payroll = top.file("private/payroll.vesk");
	ASSERT_EQ(::mkdir(shop.c_str(), 0755), 0);
	ASSERT_EQ(::mkdir(top.file("private").c_str(), 0700), 0);
	support::write_db(payroll, fixture::make(1, 512, fixture::records(40)));
	ASSERT_EQ(::chown(payroll.c_str(), c.target_owner, c.target_owner), 0);
	// shop/link0 -> link1 -> ... -> the payroll, or its directory.
	std::string name;
	for (std::size_t i = 0; i < c.owners.size(); i++) {
		const std::string link = shop + "/link" + std::to_string(i);
		std::string target = i + 1 < c.owners.size() ? "link" + std::to_string(i + 1)
			: c.through_directory			   ? "../private"
								   : "../private/payroll.vesk";
		ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
		ASSERT_EQ(::lchown(link.c_str(), c.owners[i],
				   c.group_of_target ? c.target_owner : c.owners[i]),
			  0);
	}
	name = c.through_directory ? "link0/payroll.vesk" : "link0";
	const auto before = support::snapshot(payroll);
	const auto links = support::entries(shop);

	std::vector<std::string> args = {"-h", shop, name};
	if (no_locking)
		args.insert(args.begin(), "-N");
	auto r = support::run_tool({args, shop});
	EXPECT_EQ(support::entries(shop), links);
	EXPECT_EQ(support::entries(top.file("private")), std::vector<std::string>{"payroll.vesk"});
	EXPECT_EQ(link_text(shop + "/link0"), c.owners.size() > 1 ? "link1"
					      : c.through_directory ? "../private"
								    : "../private/payroll.vesk");
	if (*c.error) {
		// The report names the first link no one may trust.
		std::size_t planted = 0;
		while (c.owners[planted] == ROOT || c.owners[planted] == c.target_owner)
			planted++;
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, support::upgrade_report(
					 name, c.error,
					 "link " + shop + "/link" + std::to_string(planted) +
						 " belongs to uid " + std::to_string(c.owners[planted])));
		EXPECT_EQ(support::snapshot(payroll), before);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(is_format(payroll, 3));
	EXPECT_EQ(support::carried(payroll).uid, c.target_owner);
}

using support::USER_A, support::USER_B;
constexpr const char *EACCES_TEXT = "Permission denied";

const LinkCase link_cases[] = {
	{"planted_by_another_user", {USER_A}, USER_B, false, EACCES_TEXT},
	{"planted_by_another_user_at_roots_file", {USER_A}, ROOT, false, EACCES_TEXT},
	// A group is no owner: the link's group being the file's proves nothing.
	{"planted_by_another_user_of_the_targets_group", {USER_A}, USER_B, false, EACCES_TEXT,
	 true},
	{"owned_by_root", {ROOT}, USER_B},
	{"owned_by_the_targets_owner", {USER_B}, USER_B},
	{"chain_with_one_planted_link", {ROOT, USER_A, ROOT}, USER_B, false, EACCES_TEXT},
	{"chain_of_root_and_the_targets_owner", {ROOT, USER_B}, USER_B},
	{"directory_planted_by_another_user", {USER_A}, USER_B, true, EACCES_TEXT},
	{"directory_owned_by_root", {ROOT}, USER_B, true},
};

INSTANTIATE_TEST_SUITE_P(
	Cases, LinkOwner, testing::Combine(testing::ValuesIn(link_cases), testing::Bool()),
	[](const auto &param_info) {
		return std::string(std::get<0>(param_info.param).name) +
		       (std::get<1>(param_info.param) ? "_with_N" : "");
	});

// A process in a mount namespace of its own, in which a tmpfs covers dir
// and holds file with the bytes given: the same name leads to another file
// there than here.
class OtherNamespace {
public:
	OtherNamespace(const std::string &dir, const std::string &file,
		       const std::vector<std::uint8_t> &bytes)
	{
		int ready[2];
		if (::geteuid() != 0) {
			why_ = "a mount namespace of its own needs root";
			return;
		}
		if (::pipe2(ready, O_CLOEXEC) != 0) {
			why_ = std::string("pipe: ") + std::strerror(errno);
			return;
		}
		pid_ = ::fork();
		if (pid_ == 0) {
			// Only what is safe after a fork; the answer is one byte.
			char answer = 'n';
			if (::unshare(CLONE_NEWNS) == 0 &&
			    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
			    ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m") == 0) {
				const std::string path = dir + "/" + file;
				int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
				if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) ==
						       ssize_t(bytes.size()) &&
				    ::close(fd) == 0)
					answer = 'y';
			}
			if (::write(ready[1], &answer, 1) != 1)
				::_exit(1);
			for (;;)
				::pause();
		}
		::close(ready[1]);
		char answer = 0;
		if (pid_ < 0 || ::read(ready[0], &answer, 1) != 1 || answer != 'y')
			why_ = "cannot make a mount namespace of its own here";
		::close(ready[0]);
	}
	~OtherNamespace()
	{
		if (pid_ > 0) {
			::kill(pid_, SIGKILL);
			::waitpid(pid_, nullptr, 0);
		}
	}
	const std::string &unavailable() const { return why_; }
	// What the process sees at path, through its root.
	std::string seen(const std::string &path) const
	{
		return "/proc/" + std::to_string(pid_) + "/root" + path;
	}

private:
	pid_t pid_ = -1;
	std::string why_;
};

// /proc/PID/root leads into the process's own view of the file system,
// though its text reads "/": the file upgraded, and the one inspected, is
// the one that process sees, and the file of the same name here stays.
TEST(ProcLink, LeadsWhereTheKernelSays)
{
	for (bool no_locking : {false, true}) {
		Scratch top;
		const std::string dir = top.file("srv");
		ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
		const auto here = support::write_db(dir + "/db", fixture::make(1, 512, fixture::records(40)));
		const auto recs = fixture::records(50, 0, 30);
		OtherNamespace there(dir, "db", fixture::encode(fixture::make(1, 512, recs)));
		if (!there.unavailable().empty())
			GTEST_SKIP() << there.unavailable();
		const std::string name = there.seen(dir + "/db");

		const auto seen = support::run(support::inspect_command({name}));
		EXPECT_NE(seen.out.find(", 50 records, "), std::string::npos) << seen.out << seen.err;
		std::vector<std::string> args = {name};
		if (no_locking)
			args.insert(args.begin(), "-N");
		auto r = support::run_tool({args});
		ASSERT_EQ(r.exit_code, 0) << support::describe(r);
		EXPECT_EQ(support::check_upgraded(name, recs, 0), "");
		EXPECT_EQ(support::read_file(dir + "/db"), here);
		EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
		EXPECT_EQ(support::entries(there.seen(dir)), std::vector<std::string>{"db"});
	}
}

// However long the name the file system allows, the temporary file beside
// it fits: past NAME_MAX, its name drops the original's.
class LongName : public testing::TestWithParam<std::size_t> {};

TEST_P(LongName, IsUpgradedAndNothingIsLeft)
{
	Scratch dir;
	const std::string name(GetParam(), 'n');
	support::write_db(dir.file(name), fixture::make(1, 512, fixture::records(40)));
	auto r = support::run_tool({{"-h", dir.path(), name}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(is_format(dir.file(name), 3));
	EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
}

// 234 is the longest with which the usual temporary name still fits.
INSTANTIATE_TEST_SUITE_P(Bytes, LongName, testing::Values(234, 235, 250, 255),
			 [](const auto &param_info) { return std::to_string(param_info.param); });

} // namespace
