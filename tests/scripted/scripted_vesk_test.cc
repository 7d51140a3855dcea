// The scripted library flags what the tool's tests count on it to flag, and
// writes reports in the library's layout.  Each case runs in a child of its
// own, since the library keeps its handles and trace file for the process:
// this process never calls it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "scratch.h"
#include "vesk.h"

namespace {

struct Case {
	std::string name;
	std::function<void()> calls;
	std::string misuse; // the MISUSE line expected, empty for none
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// Each child starts with no handles, so the first environment made here is env1 in every expected
// line.
vesk_env *opened_env()
{
	vesk_env *env;
	vesk_env_create(&env, 0);
	vesk_env_open(env, nullptr, 0, 0);
	return env;
}

vesk_db *db_in(vesk_env *env)
{
	vesk_db *db;
	vesk_create(&db, env, 0);
	return db;
}

std::string read_file(const std::filesystem::path &path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

class ScratchDir : public ::testing::Test {
protected:
	support::Scratch dir_{"vesk_scripted"};
};

class ScriptedVesk : public ScratchDir, public ::testing::WithParamInterface<Case> {};

TEST_P(ScriptedVesk, FlagsMisuse)
{
	const Case &c = GetParam();
	std::string trace = dir_.file("trace");
	// The variable is set in the child before any library call, because the trace file is opened
	// once, at the first traced line. The child has to exit by itself: a statement that runs to
	// its end fails the test. The empty pattern accepts whatever the reports write to stderr.
	EXPECT_EXIT(
		{
			::setenv("VESK_TRACE", trace.c_str(), 1);
			c.calls();
			std::exit(0);
		},
		::testing::ExitedWithCode(0), "");
	std::string lines = read_file(trace);
	std::string::size_type at = lines.find("MISUSE");
	// The newlines on both sides make the match cover a whole line. The leading one can be found
	// because every case traces vesk_env_create first.
	if (c.misuse.empty())
		EXPECT_EQ(at, std::string::npos) << lines;
	else
		EXPECT_NE(lines.find("\n" + c.misuse + "\n"), std::string::npos) << lines;
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

const Case cases[] = {
	{"ProperUse",
	 [] {
		 vesk_env *env = opened_env();
		 vesk_db *db = db_in(env);
		 vesk_db_upgrade(db, "f", 0);
		 vesk_db_report_error(db, EIO, "x");
		 vesk_db_close(db, 0);
		 // The environment still takes reports after its database is closed; it only has to be
		 // closed last.
		 vesk_env_report_error(env, EIO, "y");
		 vesk_env_close(env, 0);
	 },
	 ""},
	{"DbUsedAfterClose",
	 [] {
		 vesk_db *db = db_in(opened_env());
		 vesk_db_close(db, 0);
		 vesk_db_upgrade(db, "f", 0);
	 },
	 "MISUSE: vesk_db_upgrade: db1 used after close"},
	{"DbReportAfterClose",
	 [] {
		 vesk_db *db = db_in(opened_env());
		 vesk_db_close(db, 0);
		 vesk_db_report_error(db, EIO, "f");
	 },
	 "MISUSE: vesk_db_report_error: db1 used after close"},
	{"DbClosedTwice",
	 [] {
		 vesk_db *db = db_in(opened_env());
		 vesk_db_close(db, 0);
		 vesk_db_close(db, 0);
	 },
	 "MISUSE: vesk_db_close: db1 closed twice"},
	{"EnvReportAfterClose",
	 [] {
		 vesk_env *env = opened_env();
		 vesk_env_close(env, 0);
		 vesk_env_report_error(env, EIO, "f");
	 },
	 "MISUSE: vesk_env_report_error: env1 used after close"},
	{"EnvClosedTwice",
	 [] {
		 vesk_env *env = opened_env();
		 vesk_env_close(env, 0);
		 vesk_env_close(env, 0);
	 },
	 "MISUSE: vesk_env_close: env1 closed twice"},
	{"EnvClosedBeforeDb",
	 [] {
		 vesk_env *env = opened_env();
		 // The returned handle isn't needed: the library keeps its own list of databases and finds
		 // this one still open at the close.
		 db_in(env);
		 vesk_env_close(env, 0);
	 },
	 "MISUSE: vesk_env_close: env1 closed while db1 open"},
	{"DbFromUnopenedEnv",
	 [] {
		 vesk_env *env;
		 vesk_env_create(&env, 0);
		 db_in(env);
	 },
	 "MISUSE: vesk_create: env1 not opened"},
	{"DbFromClosedEnv",
	 [] {
		 vesk_env *env = opened_env();
		 vesk_env_close(env, 0);
		 // vesk_create checks for a closed environment before an unopened one, so the line says
		 // "used after close" and not "not opened".
		 db_in(env);
	 },
	 "MISUSE: vesk_create: env1 used after close"},
	{"EnvOpenedTwice",
	 [] { vesk_env_open(opened_env(), nullptr, 0, 0); },
	 "MISUSE: vesk_env_open(env1, NULL, 0x0, 0): env1 already opened"},
	{"MutexlocksAfterOpen",
	 [] { vesk_env_set_mutexlocks(opened_env(), 0); },
	 "MISUSE: vesk_env_set_mutexlocks: env1 already opened"},
};
INSTANTIATE_TEST_SUITE_P(Handles, ScriptedVesk, ::testing::ValuesIn(cases), case_name);

struct Report {
	const char *prefix;
	int code;
	std::string line;
};

using ScriptedVeskReport = ScratchDir;

// "PREFIX: MESSAGE: TEXT\n", the prefix part left out when there is none.
TEST_F(ScriptedVeskReport, Layout)
{
	// The rows reach each source of the text: the library's own table, strerror for positive codes
	// outside it, and the fallback that prints the number, as for -7.
	const Report reports[] = {
		{"tool", 0, "tool: file a%b: success\n"},
		{"tool", ENOENT, "tool: file a%b: No such file or directory\n"},
		{nullptr, VESK_CORRUPT, "file a%b: database file is corrupt\n"},
		{"tool", VESK_ENV_FAILED,
		 "tool: file a%b: environment was marked failed by a crashed process\n"},
		{"tool", -7, "tool: file a%b: unknown error code -7\n"},
	};
	// One path serves every row, since opening it with "w" empties what the row before left.
	std::string path = dir_.file("report");
	for (const Report &r : reports) {
		SCOPED_TRACE(r.line);
		// The percent sign in a%b arrives as an argument, so it has to come out unchanged. The
		// result of fclose becomes the exit status, so a report that could not be written shows as
		// a failed exit too.
		EXPECT_EXIT(
			{
				FILE *stream = std::fopen(path.c_str(), "w");
				vesk_env *env;
				vesk_env_create(&env, 0);
				vesk_env_set_error_stream(env, stream);
				vesk_env_set_error_prefix(env, r.prefix);
				vesk_env_report_error(env, r.code, "file %s", "a%b");
				std::exit(std::fclose(stream) == 0 ? 0 : 1);
			},
			::testing::ExitedWithCode(0), "");
		EXPECT_EQ(read_file(path), r.line);
	}
}

} // namespace
