// Which file a name on the command line reaches: relative names against the
// home, symbolic links followed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "harness.h"

namespace {

using support::Scratch;

// A file that does not decode counts as no format at all, so this is false for both 1 and 3 when
// the upgrade leaves a broken file behind.
bool is_format(const std::string &path, std::uint32_t version)
{
	fixture::Db db;
	return e2e::decode_file(path, db) == "" && db.version == version;
}

// A home and a working directory, each with a format 1 "db" and "sub/db":
// every run must upgrade exactly one of the four.
struct NameCase {
	const char *name;
	// The scratch paths exist only once the test runs, so the table holds placeholders that
	// expand() fills in.
	std::vector<std::string> args;  // "{home}" and "{cwd}" stand for the paths
	std::vector<std::string> env;   // likewise
	const char *upgraded;           // "{home}/db", "{cwd}/sub/db", ...
};

void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// Replaces the first occurrence of each placeholder and leaves other text alone: with home
// "/t/home", "VESK_HOME={home}" becomes "VESK_HOME=/t/home", while "../home" stays as it is.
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
	// The two directories are siblings, which is what lets the "../home" case reach home from cwd.
	const std::string home = top.file("home"), cwd = top.file("cwd");
	// All four files get the same content, so afterwards the format version alone tells which one
	// the tool reached.
	const auto db = fixture::make(1, 512, fixture::records(40));
	for (const auto &d : {home, cwd}) {
		ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir((d + "/sub").c_str(), 0755), 0);
		e2e::write_db(d + "/db", db);
		e2e::write_db(d + "/sub/db", db);
	}
	e2e::Run run{{}, cwd, {}};
	for (const auto &a : c.args)
		run.args.push_back(expand(a, home, cwd));
	for (const auto &e : c.env)
		run.env.push_back(expand(e, home, cwd));

	auto r = e2e::run_tool(run);
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	const std::string upgraded = expand(c.upgraded, home, cwd);
	for (const auto &d : {home, cwd}) {
		// The comparison is of strings, so a case must spell its expected path just as it is built
		// here, "{home}/sub/db" and not "{home}/./sub/db". The three other files must still decode
		// as format 1.
		for (const auto &f : {d + "/db", d + "/sub/db"})
			EXPECT_TRUE(is_format(f, f == upgraded ? 3 : 1)) << f;
		// Exact listings also catch a temporary file left in any of the four directories.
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
			 [](const auto &info) { return std::string(info.param.name); });

// Returns the stored text of a link without following it, or "" when readlink fails, as it does on
// a regular file. readlink writes no terminating null, so the string is built from the returned
// length.
std::string link_text(const std::string &path)
{
	char buf[4096];
	ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
	return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// The link holds a relative target, which resolves against the link's own directory.
TEST(SymbolicLink, TargetIsUpgradedAndTheLinkStays)
{
	Scratch dir;
	const auto recs = fixture::records(80, 3);
	e2e::write_db(dir.file("target"), fixture::make(1, 1024, recs));
	ASSERT_EQ(::symlink("target", dir.file("link").c_str()), 0);

	auto r = e2e::run_tool({{"-h", dir.path(), "link"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	struct stat st;
	// stat would follow the link and describe the target; lstat shows whether the link itself was
	// replaced by a regular file.
	ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(link_text(dir.file("link")), "target");
	EXPECT_TRUE(is_format(dir.file("target"), 3));
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"link", "target"}));
}

// The chain mixes both kinds of link: "second" names "first" relatively, and "first" names the
// database in the other directory by absolute path. Resolving only one step would end at a link.
TEST(SymbolicLink, ChainIntoAnotherDirectoryIsFollowedToItsEnd)
{
	Scratch here, there;
	e2e::write_db(there.file("db"), fixture::make(2, 512, fixture::records(80)));
	ASSERT_EQ(::symlink(there.file("db").c_str(), here.file("first").c_str()), 0);
	ASSERT_EQ(::symlink("first", here.file("second").c_str()), 0);

	auto r = e2e::run_tool({{"-h", here.path(), "second"}, here.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(is_format(there.file("db"), 3));
	EXPECT_EQ(link_text(here.file("first")), there.file("db"));
	EXPECT_EQ(link_text(here.file("second")), "first");
	// The temporary file was beside the target, and is gone.
	EXPECT_EQ(here.entries(), (std::vector<std::string>{"first", "second"}));
	EXPECT_EQ(there.entries(), std::vector<std::string>{"db"});
}

} // namespace
