// The counting handlers of the interrupting signals, in a child of the test
// each, since handlers are the whole process's: every signal counts, save a
// SIGPIPE that the process's own write to a pipe without a reader raised,
// which counts only as the first, however many writes raise it again.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "interrupt.h"
#include "process.h"

namespace {

enum class Event {
	broken_pipe,  // a write to a pipe whose reader is gone
	other_sender, // SIGPIPE sent by another process
	sigint,       // SIGINT, raised
};

// What the events leave in interrupts_caught, as the child's status; 100
// where the first signal recorded is not the first that came.
int count_in_child(const std::vector<Event> &events)
{
	const pid_t child = ::fork();
	if (child < 0)
		return -1;
	if (child == 0) {
		install_counting_interrupt_handlers();
		int p[2];
		if (::pipe(p) != 0)
			support::end_child(101);
		::close(p[0]);
		int first = 0;
		for (Event e : events) {
			const int signo = e == Event::sigint ? SIGINT : SIGPIPE;
			if (first == 0)
				first = signo;
			if (e == Event::broken_pipe) {
				if (::write(p[1], "x", 1) != -1 || errno != EPIPE)
					support::end_child(102);
			} else if (e == Event::sigint) {
				std::raise(SIGINT);
			} else {
				// Taken once the sender has ended: the signal is handled as
				// waitpid returns.
				const pid_t sender = ::fork();
				if (sender == 0) {
					::kill(::getppid(), SIGPIPE);
					support::end_child(0);
				}
				while (::waitpid(sender, nullptr, 0) < 0 && errno == EINTR) {
				}
			}
		}
		support::end_child(first_caught_signal == first ? int(interrupts_caught) : 100);
	}
	int status;
	while (::waitpid(child, &status, 0) < 0)
		if (errno != EINTR)
			return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CountingInterruptHandlers, ABrokenPipeCountsOnlyAsTheFirst)
{
	struct Case {
		const char *what;
		std::vector<Event> events;
		int counted;
	} cases[] = {
		{"a broken pipe written to twice", {Event::broken_pipe, Event::broken_pipe}, 1},
		{"a broken pipe after SIGINT", {Event::sigint, Event::broken_pipe}, 1},
		{"SIGINT after a broken pipe", {Event::broken_pipe, Event::sigint}, 2},
		{"another's SIGPIPE after a broken pipe", {Event::broken_pipe, Event::other_sender}, 2},
		{"SIGINT twice", {Event::sigint, Event::sigint}, 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(count_in_child(c.events), c.counted) << c.what;
}

} // namespace
