// Runs a built program as a separate process, the way its users meet it, and
// collects what it printed and how it ended.
#ifndef SUPPORT_PROCESS_H
#define SUPPORT_PROCESS_H

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fd.h"

namespace support {

struct Result {
	int exit_code = -1;  // meaningful when term_signal is 0
	int term_signal = 0; // the signal that ended the process, or 0
	std::string out, err;
	long peak_rss_kib = 0; // the most resident memory it had, in KiB
};

struct User {
	uid_t uid;
	gid_t gid;
	std::vector<gid_t> groups;
};

struct Command {
	std::string program;                // the file to run
	std::vector<std::string> argv;      // argv[0] included; {program} when empty
	std::vector<std::string> env;       // "NAME=VALUE" on top of a minimal environment
	std::string library_dir;            // LD_LIBRARY_PATH, when not empty
	std::string cwd;                    // working directory, when not empty
	std::vector<int> ignored_signals;   // SIG_IGN in the child; all others default
	bool stdout_to_dev_full = false;    // every write to stdout fails with ENOSPC
	bool stderr_reader_closed = false;  // stderr a pipe nobody reads: EPIPE, SIGPIPE
	bool stderr_to_stdout = false;      // both into the one pipe, as 2>&1 does
	bool stderr_to_terminal = false;    // a pseudo-terminal, read as Result::err
	// Run as this user (needs root): uid, gid and the supplementary groups.
	std::optional<User> user;
	std::optional<rlim_t> file_size_limit; // RLIMIT_FSIZE, soft and hard
	std::optional<rlim_t> open_files_limit; // RLIMIT_NOFILE, as ulimit -n sets it
};

// A started child.  Its stdout and stderr are pipes, read by wait(); a child
// that prints more than a pipe holds blocks until then.  A child still
// running when the Process is destroyed is killed.
class Process {
public:
	explicit Process(const Command &command); // throws std::system_error
	~Process();
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	pid_t pid() const { return pid_; }
	void send(int signo) const;

	// The state letter of /proc/PID/stat ('S' sleeping, 'R' running, ...).
	char state() const;
	// Is signo sent to the process and not yet taken by it?
	bool signal_pending(int signo) const;

	// Reads stdout and stderr to their end, then reaps the child.
	Result wait();

private:
	pid_t pid_ = -1; // -1 once reaped
	Fd out_, err_;
};

// Is signo sent to the process pid and not yet taken by it?
bool signal_pending(pid_t pid, int signo);

// Runs command to its end.
Result run(const Command &command);

// Calls done until it returns true or timeout passes; returns its last answer.
bool wait_until(const std::function<bool()> &done,
		std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The first of the places a system program lives that has it; "" where
// none has.
std::string system_program(const std::string &name);

// "" when the system program name ran with args and succeeded, else what
// went wrong; what it printed goes to out.
std::string run_system(const std::string &name, std::vector<std::string> args,
		       std::string *out = nullptr);

// What a Result looks like in a failure message.
std::string describe(const Result &result);

// This process as the library names a holder of a file: "process PID (NAME)".
std::string this_process();

// Runs fn in a child process that has become user (uid, gid and groups),
// for the rules that hold for a normal user and not for root, and returns
// what fn returned there (0 to 254).  why says why not where it cannot be
// run (switching users needs root), and is empty otherwise.  fn must not
// use gtest's assertions, which the child cannot report; its result says
// what went wrong.
int as_user(const User &user, const std::function<int()> &fn, std::string &why);

// Ends a child forked to run this program's own code (not to exec another)
// at once, as _exit does; a coverage build first writes the counts of what
// the child ran, which _exit alone loses.
[[noreturn]] void end_child(int status);

} // namespace support

#endif
