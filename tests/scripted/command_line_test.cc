// The command line: the version check, each option's effect and the ways a
// command line is refused.
#include "tool_fixture.h"

namespace {

// Rows of both tables fill these fields by position, so a field added or moved here has to change
// in every row and in other_library too.
struct Case {
	std::string name;
	std::vector<std::string> args;
	std::string script;
	int status;
	std::string out, err;
	// The trace of the calls the command line decides.
	std::string calls;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// Has to stay above refusals: globals in one file are initialised in order of definition, and
// other_library reads this string while that table is being built.
const std::string built_release = std::to_string(VESK_VERSION_MAJOR) + '.' +
				  std::to_string(VESK_VERSION_MINOR) + '.' +
				  std::to_string(VESK_VERSION_PATCH);
const std::string invalid_x = "vesk_upgrade: invalid option -- 'x'\n";
const std::string missing_home = "vesk_upgrade: option requires an argument -- 'h'\n";
const std::string panicstate = "vesk_env_set_panicstate(0) = 0\n";
const std::string env_create = "vesk_env_create(0x0) = 0 env1\n";
const std::string mutexlocks = "vesk_env_set_mutexlocks(env1, 0) = 0\n";
const std::string open_null = "vesk_env_open(env1, NULL, 0x8100, 0) = 0\n";

// A case where the scripted library reports release major.minor.patch, which
// is not the one the tool was built for.
Case other_library(std::string name, std::vector<std::string> args, int major, int minor,
		   int patch)
{
	// The same release is spelled twice: 4, 0, 0 becomes "4 0 0" for the script's version
	// directive and "4.0.0" for the message and the expected trace.
	const std::string numbers = std::to_string(major) + ' ' + std::to_string(minor) + ' ' +
				    std::to_string(patch);
	const std::string release = std::to_string(major) + '.' + std::to_string(minor) + '.' +
				    std::to_string(patch);
	// Expecting only the version check in the trace shows that a mismatch stops the tool before it
	// acts on an option or creates an environment.
	return {std::move(name), std::move(args), "version " + numbers + "\n", 1, "",
		"vesk_upgrade: version " + built_release + " doesn't match library version " +
			release + "\n",
		version_check("vesk " + release)};
}

// The trace line of an upgrade that succeeds. Handles are numbered as they are created, so
// upgrade(2, "g", "0x2") gives vesk_db_upgrade(db2, "g", 0x2) = 0 and also shows that the second
// file got a handle of its own.
std::string upgrade(int db, const std::string &file, const std::string &flags = "0x0")
{
	return "vesk_db_upgrade(db" + std::to_string(db) + ", \"" + file + "\", " + flags + ") = 0\n";
}

class CommandLine : public ToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLine, Runs)
{
	const Case &c = GetParam();
	// Comes before run, because the library reads its script once, in the tool's process, at the
	// first call that needs it.
	write_script(c.script);
	support::Result r = run(c.args);
	EXPECT_TRUE(exited(r, c.status));
	EXPECT_EQ(r.out, c.out);
	EXPECT_EQ(r.err, c.err);
	// Only the calls named here are compared. Creating a database handle, for instance, is left
	// out, so the tables need not spell it out.
	EXPECT_EQ(calls({"vesk_version", "vesk_env_set_panicstate", "vesk_env_create",
			 "vesk_env_set_mutexlocks", "vesk_env_open", "vesk_db_upgrade"}),
		  c.calls);
}

// Becomes the last part of the test's name, so within one table each name has to be unique and
// made of letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

// Arguments are taken in order and the first failure ends the run: with -x -V the version is never
// printed, and with -N -V a failing panicstate call wins. In OnlyOptions, -N has made its call
// before the lack of a file is noticed, so the trace holds it. VersionAlone is the one row that
// expects status 0.
const Case refusals[] = {
	other_library("LibraryPatchDiffers", {"f"}, VESK_VERSION_MAJOR, VESK_VERSION_MINOR,
		      VESK_VERSION_PATCH + 1),
	other_library("LibraryPatchOlder", {"-s", "f"}, VESK_VERSION_MAJOR, VESK_VERSION_MINOR,
		      VESK_VERSION_PATCH - 1),
	other_library("LibraryMinorDiffers", {"f"}, VESK_VERSION_MAJOR, VESK_VERSION_MINOR + 1,
		      VESK_VERSION_PATCH),
	other_library("LibraryMajorDiffers", {"f"}, VESK_VERSION_MAJOR + 1, 0, 0),
	other_library("LibraryDiffersBeforeV", {"-V"}, VESK_VERSION_MAJOR, VESK_VERSION_MINOR,
		      VESK_VERSION_PATCH + 1),
	other_library("LibraryDiffersBeforeBadOption", {"-x", "-V", "f"}, VESK_VERSION_MAJOR + 1,
		      0, 0),
	{"UnknownOption", {"-x", "f"}, "", 1, "", invalid_x + usage, version_check()},
	{"UnknownOptionAfterFile", {"f", "-x"}, "", 1, "", invalid_x + usage, version_check()},
	{"HomeWithoutArgument", {"-s", "-h"}, "", 1, "", missing_home + usage, version_check()},
	{"HomeLastAfterFile", {"f", "-h"}, "", 1, "", missing_home + usage, version_check()},
	{"UnknownOptionBeforeV", {"-x", "-V"}, "", 1, "", invalid_x + usage, version_check()},
	{"NoArguments", {}, "", 1, "", usage, version_check()},
	{"OnlyDoubleDash", {"--"}, "", 1, "", usage, version_check()},
	{"OnlyOptions", {"-h", "H", "-s", "-N"}, "", 1, "", usage, version_check() + panicstate},
	{"PanicstateFails", {"-N", "f"}, "panicstate EPERM\n", 1, "",
	 "vesk_upgrade: vesk_env_set_panicstate: Operation not permitted\n",
	 version_check() + "vesk_env_set_panicstate(0) = 1\n"},
	{"PanicstateFailsAlone", {"-N"}, "panicstate VESK_ENV_FAILED\n", 1, "",
	 "vesk_upgrade: vesk_env_set_panicstate: "
	 "environment was marked failed by a crashed process\n",
	 version_check() + "vesk_env_set_panicstate(0) = -30906\n"},
	{"PanicstateFailsBeforeV", {"-N", "-V"}, "panicstate EPERM\n", 1, "",
	 "vesk_upgrade: vesk_env_set_panicstate: Operation not permitted\n",
	 version_check() + "vesk_env_set_panicstate(0) = 1\n"},
	{"VersionAlone", {"-V"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + version_text},
};
INSTANTIATE_TEST_SUITE_P(Refused, CommandLine, ::testing::ValuesIn(refusals), case_name);

// The panicstate call is made as each -N is read, but mutexlocks is set once, between creating and
// opening the environment. So -N -N traces two panicstate lines and one mutexlocks line, and -N
// after -V traces neither. Flags from -s wait until all arguments are read: in f -s -h H g, f gets
// 0x2 as well.
const Case options[] = {
	{"NoHomeIsNull", {"f"}, "", 0, "", "", version_check() + env_create + open_null + upgrade(1, "f")},
	{"LastHomeWins", {"-h", "A", "-h", "B", "f"}, "", 0, "", "",
	 version_check() + env_create + "vesk_env_open(env1, \"B\", 0x8100, 0) = 0\n" + upgrade(1, "f")},
	{"SortedDups", {"-s", "f", "g"}, "", 0, "", "",
	 version_check() + env_create + open_null + upgrade(1, "f", "0x2") + upgrade(2, "g", "0x2")},
	{"SortedDupsTwice", {"-s", "-s", "f"}, "", 0, "", "",
	 version_check() + env_create + open_null + upgrade(1, "f", "0x2")},
	{"NoLocking", {"-N", "f"}, "", 0, "", "",
	 version_check() + panicstate + env_create + mutexlocks + open_null + upgrade(1, "f")},
	{"NoLockingTwice", {"-N", "-N", "f"}, "", 0, "", "",
	 version_check() + panicstate + panicstate + env_create + mutexlocks + open_null +
		 upgrade(1, "f")},
	{"NoLockingThenVersion", {"-N", "-V", "f"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + panicstate + version_text},
	{"VersionThenNoLocking", {"-V", "-N", "f"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + version_text},
	{"VersionBeforeFiles", {"-V", "f", "g"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + version_text},
	{"VersionAfterFiles", {"f", "g", "-V"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + version_text},
	{"VersionBeforeUnknownOption", {"-V", "-x"}, "", 0, VESK_VERSION_STRING "\n", "",
	 version_check() + version_text},
	{"DoubleDashEndsOptions", {"--", "-s", "f"}, "", 0, "", "",
	 version_check() + env_create + open_null + upgrade(1, "-s") + upgrade(2, "f")},
	{"OptionsAfterFiles", {"f", "-s", "-h", "H", "g"}, "", 0, "", "",
	 version_check() + env_create + "vesk_env_open(env1, \"H\", 0x8100, 0) = 0\n" +
		 upgrade(1, "f", "0x2") + upgrade(2, "g", "0x2")},
};
INSTANTIATE_TEST_SUITE_P(Options, CommandLine, ::testing::ValuesIn(options), case_name);

// A version that cannot be written is a failure, named as the system names it.
TEST_F(ToolTest, VersionToFullDeviceFails)
{
	write_script("");
	support::Command c = command({"-V"});
	// Writes to /dev/full fail with ENOSPC. Buffered output meets that error only when it is
	// flushed, so a tool that ignored a failed flush would exit 0 here.
	c.stdout_to_dev_full = true;
	support::Result r = support::run(c);
	EXPECT_TRUE(exited(r, 1));
	EXPECT_TRUE(r.err.starts_with("vesk_upgrade: ")) << r.err;
	EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
	EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
	EXPECT_EQ(trace(), version_check() + version_text);
}

} // namespace
