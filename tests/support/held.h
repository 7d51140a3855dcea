// A built program held by strace just before the Nth call of a system call
// (strace's delay injection), so that a test can act in that instant: a
// competitor in a window of the upgrade, or a kill -9 at a chosen moment.
#ifndef SUPPORT_HELD_H
#define SUPPORT_HELD_H

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "process.h"

namespace support {

struct HoldAt {
	std::string call; // as strace names it: "renameat2"
	long number;      // as /proc/PID/syscall shows it: SYS_renameat2
	int nth = 1;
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
	// (no longer pending), so that a second one is not merged with it.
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

// Runs command under strace, and counts its calls that put data into a
// file: writes to anything but standard output and error, and the
// kernel's copies.
Result run_counting_writes(const Command &command, int &writes);

} // namespace support

#endif
