// Interruptions: a signal lets the file in hand finish, stops the run before
// the next file, and ends the process by the last signal once the
// environment is closed.
#include <csignal>

#include "tool_fixture.h"

namespace {

const std::string open_null = "vesk_env_open(env1, NULL, 0x8100, 0) = 0\n";
const std::string env_close = "vesk_env_close(env1, 0x0) = 0\n";

struct Case {
	std::string name;
	std::vector<int> ignored_at_start;
	std::vector<int> signals; // sent in turn, each taken before the next
	int ends_by;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

class SignalDuringUpgrade : public ToolTest, public ::testing::WithParamInterface<Case> {};

// The first of three files blocks in its upgrade while the signals arrive:
// the read is resumed, not failed, and the upgrade ends normally.
TEST_P(SignalDuringUpgrade, FinishesFileThenEnds)
{
	const Case &c = GetParam();
	Fifo fifo(path("fifo"));
	write_script("block_upgrade " + fifo.path() + " F1\n");
	support::Command command = this->command({"F1", "F2", "F3"});
	command.ignored_signals = c.ignored_at_start;
	support::Process p(command);
	ASSERT_TRUE(wait_blocked(p)) << trace();
	for (int signo : c.signals)
		ASSERT_TRUE(deliver(p, signo)) << "signal " << signo << " not taken";
	fifo.release();
	support::Result r = p.wait();

	EXPECT_TRUE(killed_by(r, c.ends_by));
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(trace(), version_check() + env_start + open_null + db_start(1) +
				   "blocked on " + fifo.path() + "\n"
				   "read completed\n"
				   "vesk_db_upgrade(db1, \"F1\", 0x0) = 0\n"
				   "vesk_db_close(db1, 0x0) = 0\n" +
				   env_close);
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	return info.param.name;
}

const Case cases[] = {
	{"Interrupt", {}, {SIGINT}, SIGINT},
	{"InterruptThenTerminate", {}, {SIGINT, SIGTERM}, SIGTERM},
	{"TerminateThenInterrupt", {}, {SIGTERM, SIGINT}, SIGINT},
	{"HangUpIgnoredAtStart", {SIGHUP}, {SIGHUP}, SIGHUP},
	{"BrokenPipeIgnoredAtStart", {SIGPIPE}, {SIGPIPE}, SIGPIPE},
	{"TerminateIgnoredAtStart", {SIGTERM, SIGINT}, {SIGTERM}, SIGTERM},
};
INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringUpgrade, ::testing::ValuesIn(cases), case_name);

// A signal taken while the environment opens: no file is begun, the
// environment is closed, and the process ends by the signal.
TEST_F(ToolTest, SignalBeforeFirstFileSkipsEveryFile)
{
	Fifo fifo(path("fifo"));
	write_script("block_open 1 " + fifo.path() + "\n");
	support::Process p(command({"F1", "F2"}));
	ASSERT_TRUE(wait_blocked(p)) << trace();
	ASSERT_TRUE(deliver(p, SIGTERM));
	fifo.release();
	support::Result r = p.wait();

	EXPECT_TRUE(killed_by(r, SIGTERM));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(trace(), version_check() + env_start + "blocked on " + fifo.path() + "\n"
				   "read completed\n" + open_null + env_close);
}

// A report written to a pipe whose reader has gone raises SIGPIPE: the run
// still closes everything, then ends by it.
TEST_F(ToolTest, BrokenPipeOnStandardErrorEndsAfterCleanUp)
{
	write_script("upgrade VESK_CORRUPT F1\n");
	support::Command command = this->command({"F1", "F2"});
	command.stderr_reader_closed = true;
	support::Result r = support::run(command);

	EXPECT_TRUE(killed_by(r, SIGPIPE));
	EXPECT_EQ(trace(), version_check() + env_start + open_null + db_start(1) +
				   "vesk_db_upgrade(db1, \"F1\", 0x0) = -30902\n"
				   "vesk_db_report_error(db1, -30902, \"VESK->upgrade: %s\") "
				   "message \"VESK->upgrade: F1\"\n"
				   "vesk_db_close(db1, 0x0) = 0\n" +
				   env_close);
}

// Without a signal the blocked file and the rest are upgraded and the exit
// status stands.
TEST_F(ToolTest, NoSignalLeavesExitStatus)
{
	Fifo fifo(path("fifo"));
	write_script("block_upgrade " + fifo.path() + " F1\nupgrade VESK_CORRUPT F2\n");
	support::Process p(command({"F1", "F2"}));
	ASSERT_TRUE(wait_blocked(p)) << trace();
	fifo.release();
	support::Result r = p.wait();

	EXPECT_TRUE(exited(r, 1));
	EXPECT_EQ(r.err, "vesk_upgrade: VESK->upgrade: F2: database file is corrupt\n");
	EXPECT_EQ(trace(), version_check() + env_start + open_null + db_start(1) +
				   "blocked on " + fifo.path() + "\n"
				   "read completed\n"
				   "vesk_db_upgrade(db1, \"F1\", 0x0) = 0\n"
				   "vesk_db_close(db1, 0x0) = 0\n" +
				   db_start(2) +
				   "vesk_db_upgrade(db2, \"F2\", 0x0) = -30902\n"
				   "vesk_db_report_error(db2, -30902, \"VESK->upgrade: %s\") "
				   "message \"VESK->upgrade: F2\"\n"
				   "vesk_db_close(db2, 0x0) = 0\n" +
				   env_close);
}

} // namespace
