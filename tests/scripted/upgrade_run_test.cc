// The upgrade run: the library calls of a run in their order, and what each
// failure reports and leaves undone.
#include "tool_fixture.h"

namespace {

// One run of the tool: what it is given, and the status, messages and library calls that must come
// of it.
struct Case {
	std::string name;
	std::vector<std::string> args;
	// One fault a line: "open 2 EACCES" fails the second environment open, "upgrade VESK_CORRUPT
	// F2" the upgrade of F2. Left empty, every call succeeds.
	std::string script;
	int status;
	// All of standard error, compared exactly, so a message too many fails the case as well.
	std::string err;
	// Compared with trace(), so calls of vesk_strerror must not be listed here.
	std::string trace; // the whole trace
};

// gtest finds this through the argument's namespace. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// What every run past the command line begins with.
const std::string start = version_check() + env_start;
// The first open of a run without -h. If it fails, a second follows with the flags 0x22101, as in
// FirstOpenFailsAlone.
const std::string open_null = "vesk_env_open(env1, NULL, 0x8100, 0) = 0\n";
const std::string env_close = "vesk_env_close(env1, 0x0) = 0\n";

// A database handle that upgrades file successfully and is closed.
std::string file_done(int db, const std::string &file, const std::string &flags = "0x0")
{
	// Handles are numbered in the order they are created, so db is the file's place in the run:
	// file_done(2, "F2") expects db2 from its creation to its close.
	std::string id = "db" + std::to_string(db);
	return db_start(db) + "vesk_db_upgrade(" + id + ", \"" + file + "\", " + flags + ") = 0\n" +
	       "vesk_db_close(" + id + ", 0x0) = 0\n";
}

class UpgradeRun : public ToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UpgradeRun, Calls)
{
	const Case &c = GetParam();
	write_script(c.script);
	support::Result r = run(c.args);
	// None of these checks stops the test, so a failing case shows status, messages and calls
	// together, and TearDown still examines the handles.
	EXPECT_TRUE(exited(r, c.status));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.err);
	EXPECT_EQ(trace(), c.trace);
}

// Ends the test's full name, as in Normal/UpgradeRun.Calls/Defaults. gtest takes only letters,
// digits and underscores here, and each name once in an instantiation.
std::string case_name(const ::testing::TestParamInfo<Case> &param_info)
{
	return param_info.param.name;
}

// Built at start-up from the strings above, which must stay defined before it. With -N one call
// comes before the environment is created and one after its prefix is set; -s changes the upgrade
// flags from 0x0 to 0x2. A first open that fails leaves no message and status 0 as long as the
// second succeeds.
const Case normal_runs[] = {
	{"Defaults", {"F1"}, "", 0, "", start + open_null + file_done(1, "F1") + env_close},
	{"AllOptions", {"-h", "H", "-N", "-s", "F1", "F2"}, "", 0, "",
	 version_check() + "vesk_env_set_panicstate(0) = 0\n" + env_start +
		 "vesk_env_set_mutexlocks(env1, 0) = 0\n"
		 "vesk_env_open(env1, \"H\", 0x8100, 0) = 0\n" +
		 file_done(1, "F1", "0x2") + file_done(2, "F2", "0x2") + env_close},
	{"FirstOpenFailsAlone", {"-h", "H", "F1", "F2"}, "open 1 ENOENT\n", 0, "",
	 start + "vesk_env_open(env1, \"H\", 0x8100, 0) = 2\n"
		 "vesk_env_open(env1, \"H\", 0x22101, 0) = 0\n" +
		 file_done(1, "F1") + file_done(2, "F2") + env_close},
	{"FileNamesUnchanged", {"a b.db", "../c%d%%.db"}, "", 0, "",
	 start + open_null + file_done(1, "a b.db") + file_done(2, "../c%d%%.db") + env_close},
};
INSTANTIATE_TEST_SUITE_P(Normal, UpgradeRun, ::testing::ValuesIn(normal_runs), case_name);

// The first failure ends the work: later files get no calls, and what was created is still closed,
// the database before the environment. A failed upgrade is reported through the database handle, a
// failed database close through the environment, since that handle is gone by then. Failed creates
// and a failed environment close print their message with no report call in the trace. When
// upgrade and database close both fail only the upgrade is reported, but a failed environment
// close adds a second message.
const Case failures[] = {
	{"EnvCreateFails", {"F1"}, "env_create ENOMEM\n", 1,
	 "vesk_upgrade: vesk_env_create: Cannot allocate memory\n",
	 version_check() + "vesk_env_create(0x0) = 12\n"},
	{"MutexlocksFails", {"-N", "F1"}, "mutexlocks EINVAL\n", 1,
	 "vesk_upgrade: set_mutexlocks: Invalid argument\n",
	 version_check() + "vesk_env_set_panicstate(0) = 0\n" + env_start +
		 "vesk_env_set_mutexlocks(env1, 0) = 22\n"
		 "vesk_env_report_error(env1, 22, \"set_mutexlocks\") message \"set_mutexlocks\"\n" +
		 env_close},
	{"BothOpensFail", {"-h", "H", "F1"}, "open 1 ENOENT\nopen 2 EACCES\n", 1,
	 "vesk_upgrade: open: Permission denied\n",
	 start + "vesk_env_open(env1, \"H\", 0x8100, 0) = 2\n"
		 "vesk_env_open(env1, \"H\", 0x22101, 0) = 13\n"
		 "vesk_env_report_error(env1, 13, \"open\") message \"open\"\n" +
		 env_close},
	{"CreateFails", {"F1", "F2"}, "create 1 ENOMEM\n", 1,
	 "vesk_upgrade: vesk_create: Cannot allocate memory\n",
	 start + open_null + "vesk_create(env1, 0x0) = 12\n" +
		 env_close},
	{"SecondCreateFails", {"F1", "F2", "F3"}, "create 2 ENOMEM\n", 1,
	 "vesk_upgrade: vesk_create: Cannot allocate memory\n",
	 start + open_null + file_done(1, "F1") +
		 "vesk_create(env1, 0x0) = 12\n" +
		 env_close},
	{"SecondUpgradeFails", {"-s", "F1", "F2", "F3"}, "upgrade VESK_CORRUPT F2\n", 1,
	 "vesk_upgrade: VESK->upgrade: F2: database file is corrupt\n",
	 start + open_null + file_done(1, "F1", "0x2") + db_start(2) +
		 "vesk_db_upgrade(db2, \"F2\", 0x2) = -30902\n"
		 "vesk_db_report_error(db2, -30902, \"VESK->upgrade: %s\") "
		 "message \"VESK->upgrade: F2\"\n"
		 "vesk_db_close(db2, 0x0) = 0\n" +
		 env_close},
	{"FileChangedMeanwhile", {"F1"}, "upgrade VESK_CHANGED F1\n", 1,
	 "vesk_upgrade: VESK->upgrade: F1: database file changed during the upgrade\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"F1\", 0x0) = -30907\n"
		 "vesk_db_report_error(db1, -30907, \"VESK->upgrade: %s\") "
		 "message \"VESK->upgrade: F1\"\n"
		 "vesk_db_close(db1, 0x0) = 0\n" +
		 env_close},
	{"CloseFailsAlone", {"F1", "F2"}, "db_close EIO F1\n", 1,
	 "vesk_upgrade: VESK->close: F1: Input/output error\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"F1\", 0x0) = 0\n"
		 "vesk_db_close(db1, 0x0) = 5\n"
		 "vesk_env_report_error(env1, 5, \"VESK->close: %s\") message \"VESK->close: F1\"\n" +
		 env_close},
	{"UpgradeAndCloseFail", {"F1", "F2"}, "upgrade VESK_LOCKED F1\ndb_close EIO F1\n", 1,
	 "vesk_upgrade: VESK->upgrade: F1: database file is in use by another process\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"F1\", 0x0) = -30905\n"
		 "vesk_db_report_error(db1, -30905, \"VESK->upgrade: %s\") "
		 "message \"VESK->upgrade: F1\"\n"
		 "vesk_db_close(db1, 0x0) = 5\n" +
		 env_close},
	{"PerCentInFileName", {"a%s%n%%.db"}, "upgrade VESK_NOT_DATABASE a%s%n%%.db\n", 1,
	 "vesk_upgrade: VESK->upgrade: a%s%n%%.db: not a vesk database file\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"a%s%n%%.db\", 0x0) = -30901\n"
		 "vesk_db_report_error(db1, -30901, \"VESK->upgrade: %s\") "
		 "message \"VESK->upgrade: a%s%n%%.db\"\n"
		 "vesk_db_close(db1, 0x0) = 0\n" +
		 env_close},
	{"PerCentInFileNameOfClose", {"b%s.db"}, "db_close EIO b%s.db\n", 1,
	 "vesk_upgrade: VESK->close: b%s.db: Input/output error\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"b%s.db\", 0x0) = 0\n"
		 "vesk_db_close(db1, 0x0) = 5\n"
		 "vesk_env_report_error(env1, 5, \"VESK->close: %s\") "
		 "message \"VESK->close: b%s.db\"\n" +
		 env_close},
	{"EnvCloseFails", {"F1", "F2"}, "env_close EIO\n", 1,
	 "vesk_upgrade: veskenv->close: Input/output error\n",
	 start + open_null + file_done(1, "F1") + file_done(2, "F2") +
		 "vesk_env_close(env1, 0x0) = 5\n"},
	{"EnvCloseFailsAfterUpgradeFailed", {"F1", "F2"},
	 "upgrade VESK_NEWER_FORMAT F1\nenv_close EIO\n", 1,
	 "vesk_upgrade: VESK->upgrade: F1: database file was written by a newer library version\n"
	 "vesk_upgrade: veskenv->close: Input/output error\n",
	 start + open_null + db_start(1) +
		 "vesk_db_upgrade(db1, \"F1\", 0x0) = -30903\n"
		 "vesk_db_report_error(db1, -30903, \"VESK->upgrade: %s\") "
		 "message \"VESK->upgrade: F1\"\n"
		 "vesk_db_close(db1, 0x0) = 0\n"
		 "vesk_env_close(env1, 0x0) = 5\n"},
};
INSTANTIATE_TEST_SUITE_P(Failing, UpgradeRun, ::testing::ValuesIn(failures), case_name);

} // namespace
