// vesk_peak_rss: runs a command and prints the peak resident memory of the
// child, in KiB, on standard output; exits as the command did.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fputs("usage: vesk_peak_rss COMMAND [ARG...]\n", stderr);
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) {
		std::perror("vesk_peak_rss: fork");
		return 1;
	}
	if (pid == 0) {
		execvp(argv[1], argv + 1);
		std::fprintf(stderr, "vesk_peak_rss: %s: %s\n", argv[1], std::strerror(errno));
		_exit(127);
	}
	int status;
	struct rusage ru;
	while (wait4(pid, &status, 0, &ru) < 0) {
		if (errno != EINTR) {
			std::perror("vesk_peak_rss: wait4");
			return 1;
		}
	}
	std::printf("%ld\n", ru.ru_maxrss);
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	return 128 + WTERMSIG(status);
}
