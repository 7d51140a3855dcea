#include "interrupt.h"

#include <unistd.h>

std::atomic<int> caught_signal{0};
std::atomic<unsigned> interrupts_caught{0};
std::atomic<int> first_caught_signal{0};

namespace {

constexpr int INTERRUPTING[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

extern "C" void on_counted_interrupt_signal(int signo, siginfo_t *info, void *)
{
	// The kernel sends a broken pipe's SIGPIPE as if the writer had sent
	// it to itself.
	const bool own_pipe = signo == SIGPIPE && info != nullptr && info->si_code == SI_USER &&
			      info->si_pid == ::getpid();
	if (own_pipe) {
		unsigned none = 0;
		interrupts_caught.compare_exchange_strong(none, 1);
	} else {
		interrupts_caught++;
	}
	int none = 0;
	first_caught_signal.compare_exchange_strong(none, signo);
	on_interrupt_signal(signo);
}

} // namespace

extern "C" void on_interrupt_signal(int signo)
{
	caught_signal = signo;
}

void install_interrupt_handlers()
{
	// glibc's signal() keeps the handler installed and sets SA_RESTART, so a
	// read inside the library is resumed rather than failed with EINTR.
	for (int signo : INTERRUPTING)
		std::signal(signo, on_interrupt_signal);
}

void install_counting_interrupt_handlers()
{
	struct sigaction action = {};
	action.sa_sigaction = on_counted_interrupt_signal;
	action.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&action.sa_mask);
	for (int signo : INTERRUPTING)
		::sigaction(signo, &action, nullptr);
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
