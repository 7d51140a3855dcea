// vesk_upgrade_tree: brings every database file under the names given up to
// the library's current format, a few files at once, going on past a
// refusal; with -n it says what it would do and changes nothing.
#include <getopt.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "interrupt.h"
#include "names.h"
#include "run.h"
#include "vesk.h"

namespace {

constexpr int USAGE = 2;
// Files upgraded at once unless -j says otherwise.  On the machine the
// README's benchmark ran on, 8 was fastest for small files and large ones
// alike: an upgrade waits on its flushes, which a disk takes best several
// at a time, more than on the processor.
constexpr unsigned DEFAULT_JOBS = 8;
constexpr unsigned MAX_JOBS = 256;

const char usage_line[] = "usage: vesk_upgrade_tree [-nNqvV] [-h home] [-j jobs] [--json] "
			  "[--verify] [--sorted=auto|yes|no] [--cross-devices] "
			  "[--drop-hidden-attributes] path ...\n";

[[noreturn]] void usage()
{
	std::fputs(usage_line, stderr);
	std::exit(USAGE);
}

[[noreturn]] void help()
{
	std::fputs(usage_line, stdout);
	std::printf(
		"Upgrades every vesk database file under each path (a folder is walked, anything\n"
		"else taken as a database file), going on past a refusal; says what needs a\n"
		"person, then the summary.\n"
		"\n"
		"  -h home   take relative paths against home (else $VESK_HOME, else the\n"
		"            current directory), as vesk_upgrade -h does\n"
		"  -j jobs   upgrade this many files at once (default %u)\n"
		"  -n        say what each file would get, and change nothing\n"
		"  -N        no file locking, as vesk_upgrade -N\n"
		"  -q        print nothing; the exit status answers\n"
		"  -v        a line for every file, not only those that need a person\n"
		"  -V, --version\n"
		"            print the library's version and exit\n"
		"  --json    one JSON object a line for each file, then one for the summary\n"
		"  --verify  check every page first, as vesk_inspect -c does, and refuse a\n"
		"            damaged file as it is\n"
		"  --sorted=auto|yes|no\n"
		"            upgrade format 1 files with sorted duplicates: where they are\n"
		"            sorted (auto, the default), always (yes: refused where they are\n"
		"            not), or never (no)\n"
		"  --cross-devices\n"
		"            enter other file systems mounted inside the folders walked\n"
		"  --drop-hidden-attributes\n"
		"            upgrade files where the file system hides what they may carry\n"
		"            (sshfs): the new file gets the owner, group and mode shown, and\n"
		"            loses the far side's ACL, extended attributes and flags\n"
		"  --help    print this and exit\n"
		"\n"
		"Exit status: 0 every file current or upgraded, 1 a file refused or a leftover\n"
		"that needs a person, 2 a usage error.\n",
		DEFAULT_JOBS);
	std::exit(std::fflush(stdout) == 0 ? 0 : 1);
}

int print_version()
{
	std::printf("%s (%s)\n", progname, vesk_version(nullptr, nullptr, nullptr));
	if (std::fflush(stdout) != 0) {
		std::fprintf(stderr, "%s: standard output: %s\n", progname, std::strerror(errno));
		return 1;
	}
	return 0;
}

// Ends the process unless the loaded library is the one this program was
// built against, as vesk_upgrade does: the files are rewritten by it.
void check_library_version()
{
	int major, minor, patch;
	vesk_version(&major, &minor, &patch);
	if (major != VESK_VERSION_MAJOR || minor != VESK_VERSION_MINOR ||
	    patch != VESK_VERSION_PATCH) {
		std::fprintf(stderr,
			     "%s: version %d.%d.%d doesn't match library version %d.%d.%d\n",
			     progname, VESK_VERSION_MAJOR, VESK_VERSION_MINOR, VESK_VERSION_PATCH,
			     major, minor, patch);
		std::exit(1);
	}
}

unsigned parse_jobs(const char *text)
{
	char *end;
	errno = 0;
	const unsigned long n = std::strtoul(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || *text == '-' || n < 1 || n > MAX_JOBS) {
		std::fprintf(stderr, "%s: -j %s: give a number of files from 1 to %u\n", progname,
			     text_line_name(text).c_str(), MAX_JOBS);
		usage();
	}
	return unsigned(n);
}

Sorted parse_sorted(std::string_view text)
{
	if (text == "auto")
		return Sorted::automatic;
	if (text == "yes")
		return Sorted::yes;
	if (text == "no")
		return Sorted::no;
	std::fprintf(stderr, "%s: --sorted=%s: give auto, yes or no\n", progname,
		     text_line_name(text).c_str());
	usage();
}

} // namespace

int main(int argc, char *argv[])
{
	enum { HELP = 256, JSON, VERIFY, SORTED, CROSS, DROP_HIDDEN };
	static const option long_options[] = {
		{"help", no_argument, nullptr, HELP},
		{"version", no_argument, nullptr, 'V'},
		{"json", no_argument, nullptr, JSON},
		{"verify", no_argument, nullptr, VERIFY},
		{"sorted", required_argument, nullptr, SORTED},
		{"cross-devices", no_argument, nullptr, CROSS},
		{"drop-hidden-attributes", no_argument, nullptr, DROP_HIDDEN},
		{nullptr, 0, nullptr, 0},
	};
	RunOptions o;
	o.jobs = DEFAULT_JOBS;
	bool quiet = false, json = false;
	int ch;
	while ((ch = getopt_long(argc, argv, "h:j:nNqvV", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'h':
			o.home = optarg;
			break;
		case 'j':
			o.jobs = parse_jobs(optarg);
			break;
		case 'n':
			o.plan = true;
			break;
		case 'N':
			o.no_locking = true;
			break;
		case 'q':
			quiet = true;
			break;
		case 'v':
			o.verbose = true;
			break;
		case 'V':
			return print_version();
		case HELP:
			help();
		case JSON:
			json = true;
			break;
		case VERIFY:
			o.verify = true;
			break;
		case SORTED:
			o.sorted = parse_sorted(optarg);
			break;
		case CROSS:
			o.cross_devices = true;
			break;
		case DROP_HIDDEN:
			o.drop_hidden = true;
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	o.names = {argv + optind, std::size_t(argc - optind)};
	o.output = quiet ? Output::quiet : json ? Output::json : Output::text;

	check_library_version();
	if (o.no_locking) {
		if (int code = vesk_env_set_panicstate(0)) {
			std::fprintf(stderr, "%s: vesk_env_set_panicstate: %s\n", progname,
				     vesk_strerror(code));
			return 1;
		}
	}
	install_counting_interrupt_handlers();
	// Past a file size limit a write fails with EFBIG, which the library
	// reports and cleans up after, rather than killing the process.
	std::signal(SIGXFSZ, SIG_IGN);
	const int status = run_tree(o);
	resend_interrupt();
	return status;
}
