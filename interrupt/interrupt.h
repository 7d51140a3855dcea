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

extern "C" void on_interrupt_signal(int signo);

// Catches the four signals for good, whatever their inherited disposition,
// with interrupted system calls restarted.
void install_interrupt_handlers();

bool interrupt_requested();

// Ends the process by the recorded signal, if there is one.
void resend_interrupt();

#endif
