// The environment in the home.  The tool first joins the one recorded in
// .vesk-env; when that fails (no file, a damaged one, or one marked failed
// while the panic check is on) it opens a private environment, which writes
// nothing into the home.  Either way the files are upgraded; only a home
// that cannot be used at all stops the run.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "fd.h"
#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;
using Bytes = std::vector<std::uint8_t>;

Bytes env_file(std::uint32_t flags)
{
	Bytes b(16, 0);
	std::copy_n("VENV", 4, b.begin());
	fixture::poke32(b, 4, 1);
	fixture::poke32(b, 8, flags);
	return b;
}

struct EnvCase {
	const char *name;
	std::optional<Bytes> env; // the home's .vesk-env, if any
	bool dash_n;
};

void PrintTo(const EnvCase &c, std::ostream *os) { *os << c.name; }

class Environment : public testing::TestWithParam<EnvCase> {};

TEST_P(Environment, FilesAreUpgradedAndTheEnvironmentFileIsLeftAlone)
{
	const EnvCase &c = GetParam();
	Scratch home;
	const auto recs = fixture::records(60, 2);
	support::write_db(home.file("db"), fixture::make(1, 512, recs));
	std::vector<std::string> expected_names = {"db"};
	if (c.env) {
		support::write_file(home.file(".vesk-env"), *c.env);
		expected_names.insert(expected_names.begin(), ".vesk-env");
	}

	std::vector<std::string> args = {"-h", home.path(), "db"};
	if (c.dash_n)
		args.insert(args.begin(), "-N");
	auto r = support::run_tool({args, home.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	fixture::Db out;
	ASSERT_EQ(support::decode_file(home.file("db"), out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(fixture::flatten(out), recs);
	EXPECT_EQ(home.entries(), expected_names);
	if (c.env) {
		EXPECT_EQ(support::read_file(home.file(".vesk-env")), *c.env);
	}
}

// One of each way the first open goes; which bytes the library takes for a
// sound environment file is tested in process.
const EnvCase env_cases[] = {
	{"none", std::nullopt, false},
	{"healthy", env_file(0), false},
	{"marked_failed", env_file(0x1), false},
	{"marked_failed_with_N", env_file(0x1), true},
	{"damaged", Bytes{'V', 'E', 'N', 'X', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, Environment, testing::ValuesIn(env_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A .vesk-env planted in the home as a link is no environment file, and
// the file it points at is never opened: a link never makes the library
// open another path.
TEST(EnvironmentFile, LinkInItsPlaceIsNotFollowed)
{
	Scratch home, elsewhere;
	const auto recs = fixture::records(60, 2);
	support::write_db(home.file("db"), fixture::make(1, 512, recs));
	support::write_file(elsewhere.file("env"), env_file(0));
	ASSERT_EQ(::symlink(elsewhere.file("env").c_str(), home.file(".vesk-env").c_str()), 0);
	support::Fd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
	ASSERT_TRUE(inotify);
	ASSERT_GE(::inotify_add_watch(inotify.get(), elsewhere.file("env").c_str(), IN_OPEN), 0);

	auto r = support::run_tool({{"-h", home.path(), "db"}, home.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	alignas(inotify_event) char event[sizeof(inotify_event) + 256];
	EXPECT_LT(::read(inotify.get(), event, sizeof event), 0) << "the link's target was opened";
	EXPECT_EQ(errno, EAGAIN);
	fixture::Db out;
	ASSERT_EQ(support::decode_file(home.file("db"), out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(home.entries(), (std::vector<std::string>{".vesk-env", "db"}));
	EXPECT_EQ(support::read_file(elsewhere.file("env")), env_file(0));
}

// A home that neither open attempt can use: one report, carrying the second
// attempt's code, and no file touched.
struct HomeCase {
	const char *name;
	const char *home;      // -h under the scratch directory, "" for -h '', null for none
	const char *vesk_home; // VESK_HOME likewise, null for unset
	const char *text;
	const char *detail;    // "{dir}" for the scratch directory
};

void PrintTo(const HomeCase &c, std::ostream *os) { *os << c.name; }

class UnusableHome : public testing::TestWithParam<HomeCase> {};

TEST_P(UnusableHome, StopsTheRunBeforeAnyFile)
{
	const HomeCase &c = GetParam();
	Scratch dir;
	support::write_db(dir.file("db"), fixture::make(1, 512, fixture::records(30)));
	support::write_file(dir.file("plain"), Bytes{'x'});
	const auto before = support::snapshot(dir.file("db"));

	const auto under = [&](const char *name) { return *name ? dir.file(name) : ""; };
	support::ToolRun run{{}, dir.path(), {}};
	if (c.home)
		run.args = {"-h", under(c.home)};
	if (c.vesk_home)
		run.env = {"VESK_HOME=" + under(c.vesk_home)};
	run.args.push_back(dir.file("db"));
	auto r = support::run_tool(run);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	std::string detail = c.detail;
	if (auto at = detail.find("{dir}"); at != std::string::npos)
		detail.replace(at, 5, dir.path());
	EXPECT_EQ(r.err, std::string("vesk_upgrade: open: ") + c.text + " (" + detail + ")\n");
	EXPECT_EQ(support::snapshot(dir.file("db")), before);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db", "plain"}));
}

const HomeCase home_cases[] = {
	{"missing", "nowhere", nullptr, "No such file or directory", "home {dir}/nowhere"},
	{"not_a_directory", "plain", nullptr, "Not a directory", "home {dir}/plain"},
	{"empty", "", nullptr, "No such file or directory", "home \"\", an empty name"},
	{"missing_VESK_HOME", nullptr, "nowhere", "No such file or directory",
	 "home {dir}/nowhere"},
	{"empty_VESK_HOME", nullptr, "", "No such file or directory", "home \"\", an empty name"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnusableHome, testing::ValuesIn(home_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
