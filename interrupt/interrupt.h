// Records the interrupting signals so that a run can finish the file in
// hand, close its environment, and only then end by the signal.
#ifndef VESK_INTERRUPT_H
#define VESK_INTERRUPT_H

#include <csignal>

// The last of SIGHUP, SIGINT, SIGPIPE and SIGTERM caught; 0 for none.
// Only on_interrupt_signal() writes it.
extern volatile std::sig_atomic_t caught_signal;

extern "C" void on_interrupt_signal(int signo);

// Catches the four signals for good, whatever their inherited disposition,
// with interrupted system calls restarted.
void install_interrupt_handlers();

bool interrupt_requested();

// Ends the process by the recorded signal, if there is one.
void resend_interrupt();

#endif
