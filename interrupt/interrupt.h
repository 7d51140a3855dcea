// Records the interrupting signals so that a run can finish the file in
// hand, close its environment, and only then end by the signal.
#ifndef VESK_INTERRUPT_H
#define VESK_INTERRUPT_H

#include <atomic>
#include <csignal>

// The last of SIGHUP, SIGINT, SIGPIPE and SIGTERM caught; 0 for none.
// Only on_interrupt_signal() writes it.  Lock-free, so that a handler may
// write it and a thread other than the one the signal interrupted read it.
extern std::atomic<int> caught_signal;
static_assert(std::atomic<int>::is_always_lock_free);

// Where the handlers count (install_counting_interrupt_handlers()): how
// many of the four came, and the first.  A SIGPIPE that the process's own
// write to a pipe without a reader raised counts only as the first: every
// later write raises another, and none is anybody asking again.
extern std::atomic<unsigned> interrupts_caught;
extern std::atomic<int> first_caught_signal;
static_assert(std::atomic<unsigned>::is_always_lock_free);

extern "C" void on_interrupt_signal(int signo);

// Catches the four signals for good, whatever their inherited disposition,
// with interrupted system calls restarted.
void install_interrupt_handlers();
// The same, counting them too, for a run that does more at a second one.
void install_counting_interrupt_handlers();

bool interrupt_requested();

// Ends the process by the recorded signal, if there is one.
void resend_interrupt();

#endif
