// Runs the built vesk_upgrade against the scripted library, each test in a
// scratch directory of its own holding the script, the trace and any FIFO.
#ifndef TOOL_FIXTURE_H
#define TOOL_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fd.h"
#include "process.h"
#include "scratch.h"
#include "tool.h"
#include "vesk.h"

// The usage line, as the tool prints it.
inline const std::string usage = "usage: vesk_upgrade [-NsV] [-h home] vesk_file ...\n";

// Trace lines that most runs share, each ended by a newline.
inline std::string version_check(const std::string &text = VESK_VERSION_STRING)
{
	return "vesk_version(&, &, &) = \"" + text + "\"\n";
}
inline const std::string version_text =
	"vesk_version(NULL, NULL, NULL) = \"" VESK_VERSION_STRING "\"\n";
// The environment created and given its error stream and prefix.
inline const std::string env_start = "vesk_env_create(0x0) = 0 env1\n"
				     "vesk_env_set_error_stream(env1, stderr)\n"
				     "vesk_env_set_error_prefix(env1, \"vesk_upgrade\")\n";
// Database handle dbN created and given its error stream and prefix.
std::string db_start(int n);

// A FIFO on which the scripted library's blocking read waits.  It is held
// open for writing, so the library's open does not block and the read ends,
// at the latest, when the FIFO is destroyed.
class Fifo {
public:
	explicit Fifo(std::string path);
	~Fifo();
	const std::string &path() const { return path_; }
	void release(); // lets the blocked read complete

private:
	std::string path_;
	support::Fd writer_;
};

class ToolTest : public ::testing::Test {
protected:
	// Every run's trace is checked: no misuse, each handle closed once.
	void TearDown() override;

	std::string path(const std::string &name) const { return dir_.file(name); }
	void write_script(const std::string &text) const;

	// The tool as a user runs it from PATH, against the scripted library.
	support::Command command(std::vector<std::string> args) const;
	support::Result run(std::vector<std::string> args) const;

	// The trace, one call a line, but for vesk_strerror: the texts the tool
	// takes for its own messages are seen in the messages themselves.
	std::string trace() const;
	std::string raw_trace() const;
	// The trace lines of calls to the functions named.
	std::string calls(const std::vector<std::string> &names) const;

	// Waits until the trace holds a line beginning "blocked on" and the
	// process sleeps in the read that follows it.
	bool wait_blocked(const support::Process &p) const;
	// Sends signo and waits until the process has taken it and sleeps again
	// (or has ended).
	bool deliver(const support::Process &p, int signo) const;

private:
	support::Scratch dir_{"vesk_tool"};
};

::testing::AssertionResult exited(const support::Result &r, int status);
::testing::AssertionResult killed_by(const support::Result &r, int signo);

#endif
