// A built program held by strace just before the Nth call of a system call
// (strace's delay injection), so that a test can act in that instant: a
// competitor in a window of the upgrade, or a kill -9 at a chosen moment.
#ifndef SUPPORT_HELD_H
#define SUPPORT_HELD_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace support {

struct HoldAt {
	std::string call; // as strace names it: "renameat2"
	long number;      // as /proc/PID/syscall shows it: SYS_renameat2
	int nth = 1;      // counted in each thread, as strace counts
	// Where not empty, strace writes there each of these calls ("openat,
	// openat2", as -e trace= takes them) and the held one, a line each,
	// with the files their descriptors are (-y): what the program opened.
	std::string record = {};
	std::string recorded = {};
};

class Held {
public:
	// Starts command under strace; the call is held for hold.
	Held(const Command &command, const HoldAt &at,
	     std::chrono::milliseconds hold = std::chrono::milliseconds(1500));
	~Held();
	Held(const Held &) = delete;
	Held &operator=(const Held &) = delete;

	// Waits until the program (any of its threads) is held at the call;
	// false where it ended, or did not get there within a minute.  With
	// threads, strace counts each one's calls apart: every thread that
	// makes the call nth times is held there.
	bool reached();
	// How many of its threads are held at the call now.
	int threads_held() const;
	// Is it held there still?  A test that acted checks it did so in time.
	bool holding() const;
	// SIGKILL to the program itself, before the call is made; true once it
	// is dead.  strace is killed too: wait() then tells of strace, not of
	// the program.
	bool kill();
	// Sends signo to the program itself, and waits until it has taken it
	// (no longer pending) and had the time to handle it, so that a second
	// one is neither merged with it nor handled before it.
	void send(int signo) const;
	// How the program ended, as strace passes it on.
	Result wait();

	// Empty where strace can hold a program here, else why not.
	static std::string unavailable();

private:
	HoldAt at_;
	std::string path_; // of the program
	std::unique_ptr<Process> strace_;
	pid_t program_ = -1;
};

// The first call of at.call that match takes (a line of strace's record,
// "openat(3</tmp/a>, \"db\", O_RDONLY|O_NOFOLLOW) = 4</tmp/a/db>"), as a
// HoldAt: found by a run of command under strace beforehand, on files that
// lead it through the same calls; nth 0 where none matched.
HoldAt first_call(const Command &command, HoldAt at,
		  const std::function<bool(const std::string &line)> &match);

// Runs command under strace, which writes to record each of its calls
// named in calls, as HoldAt::record has them.
Result run_recorded(const Command &command, const std::string &calls, const std::string &record);

// The lines of a record that match, a line a call.
std::vector<std::string> recorded_calls(const std::string &record,
					const std::function<bool(const std::string &line)> &match);

// Runs command under strace, and counts its calls that put data into a
// file: writes to anything but standard output and error, and the
// kernel's copies.
Result run_counting_writes(const Command &command, int &writes);

} // namespace support

#endif
