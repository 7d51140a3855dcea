#include "interrupt.h"

std::atomic<int> caught_signal{0};

extern "C" void on_interrupt_signal(int signo)
{
	caught_signal = signo;
}

void install_interrupt_handlers()
{
	// glibc's signal() keeps the handler installed and sets SA_RESTART, so a
	// read inside the library is resumed rather than failed with EINTR.
	std::signal(SIGHUP, on_interrupt_signal);
	std::signal(SIGINT, on_interrupt_signal);
	std::signal(SIGPIPE, on_interrupt_signal);
	std::signal(SIGTERM, on_interrupt_signal);
}

bool interrupt_requested()
{
	return caught_signal != 0;
}

void resend_interrupt()
{
	int signo = caught_signal;

	if (signo == 0)
		return;
	std::signal(signo, SIG_DFL);
	std::raise(signo);
}
