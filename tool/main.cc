// vesk_upgrade: brings database files up to the library's current format.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "upgrade_run.h"
#include "vesk.h"

// -s in run_options::upgrade_flags: the library's own flag.
constexpr std::uint32_t UPGRADE_FLAG_S = VESK_UPGRADE_SORTED_DUPS;
static_assert(UPGRADE_FLAG_S == 0x2);

// Ends the process unless the loaded library is the one this tool was built
// against.
static void check_library_version()
{
	int major, minor, patch;

	vesk_version(&major, &minor, &patch);
	if (major != VESK_VERSION_MAJOR || minor != VESK_VERSION_MINOR ||
	    patch != VESK_VERSION_PATCH) {
		std::fprintf(stderr,
			     "%s: version %d.%d.%d doesn't match library version %d.%d.%d\n",
			     progname, VESK_VERSION_MAJOR, VESK_VERSION_MINOR,
			     VESK_VERSION_PATCH, major, minor, patch);
		std::exit(1);
	}
}

[[noreturn]] static void print_usage()
{
	std::fputs("usage: vesk_upgrade [-NsV] [-h home] vesk_file ...\n", stderr);
	std::exit(1);
}

// -V: a version that never reached its reader is a failure, not status 0.
static int print_version()
{
	std::printf("%s\n", vesk_version(nullptr, nullptr, nullptr));
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "%s: standard output: %s\n", progname,
			     std::strerror(errno));
		return 1;
	}
	return 0;
}

int main(int argc, char *argv[])
{
	run_options options;
	int ch, code;

	check_library_version();

	while ((ch = getopt(argc, argv, "h:NsV")) != -1) {
		switch (ch) {
		case 'h':
			options.home = optarg;
			break;
		case 'N':
			options.no_locking = true;
			code = vesk_env_set_panicstate(0);
			if (code != 0) {
				std::fprintf(stderr, "%s: vesk_env_set_panicstate: %s\n",
					     progname, vesk_strerror(code));
				return 1;
			}
			break;
		case 's':
			options.upgrade_flags |= UPGRADE_FLAG_S;
			break;
		case 'V':
			return print_version();
		default:
			print_usage();
		}
	}
	if (argc - optind <= 0)
		print_usage();
	options.files = {argv + optind, static_cast<std::size_t>(argc - optind)};

	install_interrupt_handlers();
	// Past a file size limit a write then fails with EFBIG, which the run
	// reports and cleans up after, instead of the process being killed
	// with the new file half written.
	std::signal(SIGXFSZ, SIG_IGN);
	int exit_value = run_upgrade(options);
	resend_interrupt();
	return exit_value != 0 ? 1 : 0;
}
