// vesk_upgrade's raise() in a coverage build (ld --wrap=raise).  A run that
// ends by the signal it caught would die without gcov's counts, which each
// object of the process, the tool and the library alike, writes at exit.  A
// child forked here exits in the run's place and writes them all; the run
// then ends by its signal, its counts written once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

extern "C" int __real_raise(int signo);

extern "C" int __wrap_raise(int signo)
{
	// A signal that does not end the run leaves it to write its counts at
	// exit, and those of the child would be counted twice.
	struct sigaction now;
	if (sigaction(signo, nullptr, &now) != 0 || now.sa_handler != SIG_DFL)
		return __real_raise(signo);
	pid_t child = fork();
	if (child == 0) {
		// What stdio holds unwritten is the run's to write, not the child's.
		int null = open("/dev/null", O_WRONLY);
		if (null >= 0) {
			dup2(null, 1);
			dup2(null, 2);
		}
		std::exit(0);
	}
	while (child > 0 && waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
	}
	return __real_raise(signo);
}
