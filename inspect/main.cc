// vesk_inspect: says of each database file what vesk_upgrade would do with
// it, through the library's own check (vesk_db_check): nothing is written
// to a file, and with -u only a probe beside it, removed at once.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lease.h"
#include "leftovers.h"
#include "names.h"
#include "report.h"
#include "vesk.h"

namespace {

const char *progname = "vesk_inspect";

// The exit statuses, as cmp and diff have them.
constexpr int CURRENT = 0, NEEDS_UPGRADE = 1, TROUBLE = 2;

const char usage_line[] = "usage: vesk_inspect [-cjNqsuV] [-h home] vesk_file ...\n";

[[noreturn]] void usage()
{
	std::fputs(usage_line, stderr);
	std::exit(TROUBLE);
}

[[noreturn]] void help()
{
	std::fputs(usage_line, stdout);
	std::fputs("Says what vesk_upgrade would do with each database file; writes nothing.\n"
		   "\n"
		   "  -c        check every page against every rule of the format, and say of a\n"
		   "            format 1 file whether vesk_upgrade -s would accept it\n"
		   "  -h home   take relative names against home (else $VESK_HOME, else the\n"
		   "            current directory), as vesk_upgrade -h does\n"
		   "  -j        one JSON object a line for each file on standard output\n"
		   "  -N        as vesk_upgrade -N would: no lock is looked at\n"
		   "  -q        print nothing; the exit status answers\n"
		   "  -s        check as vesk_upgrade -s would\n"
		   "  -u        say whether the upgrade would succeed for this caller now: its\n"
		   "            lock, writers holding the file open, the directory, owner,\n"
		   "            group, attributes, flags and space\n"
		   "  -V, --version\n"
		   "            print the library's version and exit\n"
		   "  --help    print this and exit\n"
		   "\n"
		   "Exit status: 0 every file current, 1 some would be upgraded and none is in\n"
		   "trouble, 2 a file would fail, cannot be read or is damaged, or a usage error.\n",
		   stdout);
	std::exit(std::fflush(stdout) == 0 ? CURRENT : TROUBLE);
}

enum class Output { text, json, quiet };

struct Options {
	std::uint32_t flags = 0;
	Output output = Output::text;
	std::string home; // relative names are taken against it
	FolderNames folders;
};

// Checks one file and says so as output asks, with what interrupted runs
// left beside it; returns its status.
int inspect(vesk_db *db, const char *file, Options &o)
{
	vesk_file_info info = {};
	const int code = vesk_db_check(db, file, o.flags, &info);
	const bool current = info.format == 3;
	const std::string detail = vesk_db_detail(db) != nullptr ? vesk_db_detail(db) : "";
	// Asked only where the folder holds a name of the library's, since the
	// library reads the folder anew each time.
	std::vector<Leftover> leftovers;
	const std::string full = file[0] == '/' ? file : o.home + "/" + file;
	if (o.folders.may_hold_leftovers_of(full))
		leftovers_of(db, file, full, leftovers);
	// Where the upgrade would go on without a lease, a writer that holds
	// the file open would not be seen: said only there.
	std::string no_lease;
	if (code == 0 && !current && (o.flags & VESK_CHECK_UPGRADE) != 0)
		no_lease = why_no_lease(full);
	if (o.output == Output::json) {
		// Appended piece by piece: GCC 12 at -O3 takes "{" + a string for
		// an overlapping copy, and a Release build fails on it.
		std::string object = "{";
		object += json_name_fields("file", file) + json_info_fields(info);
		if (code != 0)
			object += json_error_fields(code, detail);
		if (!no_lease.empty())
			object += ", \"no_lease\": " + json_string(no_lease);
		std::printf("%s%s}\n", object.c_str(), json_leftovers(leftovers).c_str());
	} else if (o.output == Output::text && code != 0) {
		vesk_db_report_error(db, code, "%s", file);
	} else if (o.output == Output::text) {
		const char *verdict = current			       ? "current"
				      : (o.flags & VESK_CHECK_UPGRADE) ? "would be upgraded"
								       : "needs upgrade";
		std::string sorted_flag;
		if (info.format == 1 && info.dups != VESK_DUPS_UNKNOWN)
			sorted_flag = info.dups == VESK_DUPS_SORTED ? "; -s would be accepted"
								    : "; -s would be refused";
		if (!no_lease.empty())
			no_lease = "; no lease (" + no_lease +
				   "): a writer that holds it open would not be seen";
		std::printf("%s: format %d, page size %" PRIu32 ", %" PRIu64 " pages, %" PRIu64
			    " records, duplicates %s, %s%s%s\n",
			    text_line_name(file).c_str(), info.format, info.page_size, info.pages,
			    info.records, dups_word(info.dups), verdict, sorted_flag.c_str(),
			    no_lease.c_str());
	}
	bool needs_person = false;
	for (const Leftover &left : leftovers) {
		needs_person = needs_person || leftover_needs_person(left);
		if (o.output == Output::text)
			std::printf("%s: leftover %s: %s, %" PRIu64 " bytes; %s\n",
				    text_line_name(file).c_str(),
				    text_line_name(leftover_path(file, full, left.name)).c_str(),
				    leftover_words(left).c_str(), left.size, leftover_fate(left));
	}
	if (code != 0 || needs_person)
		return TROUBLE;
	return current ? CURRENT : NEEDS_UPGRADE;
}

} // namespace

int main(int argc, char *argv[])
{
	static const option long_options[] = {
		{"help", no_argument, nullptr, 'H'},
		{"version", no_argument, nullptr, 'V'},
		{nullptr, 0, nullptr, 0},
	};
	Options o;
	const char *home = nullptr;
	bool locking = true;
	int ch;
	while ((ch = getopt_long(argc, argv, "ch:jNqsuV", long_options, nullptr)) != -1) {
		switch (ch) {
		case 'c':
			o.flags |= VESK_CHECK_PAGES;
			break;
		case 'h':
			home = optarg;
			break;
		case 'j':
			if (o.output != Output::quiet)
				o.output = Output::json;
			break;
		case 'N':
			locking = false;
			break;
		case 'q':
			o.output = Output::quiet;
			break;
		case 's':
			o.flags |= VESK_UPGRADE_SORTED_DUPS;
			break;
		case 'u':
			o.flags |= VESK_CHECK_UPGRADE;
			break;
		case 'H':
			help();
		case 'V': // -V as vesk_upgrade has it, --version as GNU programs do
			std::printf("%s (%s)\n", progname, vesk_version(nullptr, nullptr, nullptr));
			return std::fflush(stdout) == 0 ? CURRENT : TROUBLE;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	if (home != nullptr)
		o.home = home;
	else if (const char *from_env = std::getenv("VESK_HOME"))
		o.home = from_env;
	else
		o.home = ".";

	// The home as vesk_upgrade takes it: -h, else $VESK_HOME, else the
	// current directory.
	vesk_env *env;
	vesk_db *db = nullptr;
	if (int code = vesk_env_create(&env, 0)) {
		std::fprintf(stderr, "%s: vesk_env_create: %s\n", progname, vesk_strerror(code));
		return TROUBLE;
	}
	vesk_env_set_error_stream(env, stderr);
	vesk_env_set_error_prefix(env, progname);
	int code = locking ? 0 : vesk_env_set_mutexlocks(env, 0);
	if (code != 0)
		vesk_env_report_error(env, code, "set_mutexlocks");
	else if ((code = vesk_env_open(env, home,
				       VESK_ENV_PRIVATE | VESK_PAGE_BUFFER | VESK_HOME_FROM_ENV, 0)))
		vesk_env_report_error(env, code, "open");
	else if ((code = vesk_create(&db, env, 0)))
		std::fprintf(stderr, "%s: vesk_create: %s\n", progname, vesk_strerror(code));
	int status = code != 0 ? TROUBLE : CURRENT;
	if (db != nullptr) {
		vesk_db_set_error_stream(db, stderr);
		vesk_db_set_error_prefix(db, progname);
		// A line at a time, so that lines and error lines keep the files'
		// order when both go to one pipe.
		std::setvbuf(stdout, nullptr, _IOLBF, 0);
		for (int i = optind; i < argc; i++) {
			int s = inspect(db, argv[i], o);
			if (s > status)
				status = s;
		}
		vesk_db_close(db, 0);
	}
	vesk_env_close(env, 0);
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "%s: standard output: %s\n", progname, std::strerror(errno));
		return TROUBLE;
	}
	return status;
}
