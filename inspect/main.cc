// vesk_inspect: says of each database file what vesk_upgrade would do with
// it, with the library's own reader; it writes nothing and takes no lock.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "format/layout.h"
#include "names.h"
#include "verify.h"
#include "vesk.h"

namespace {

// The exit statuses, as cmp and diff have them.
constexpr int CURRENT = 0, NEEDS_UPGRADE = 1, TROUBLE = 2;

[[noreturn]] void usage()
{
	std::fputs("usage: vesk_inspect [-cjq] vesk_file ...\n", stderr);
	std::exit(TROUBLE);
}

const char *dups_text(vesk::Verdict::Dups d)
{
	switch (d) {
	case vesk::Verdict::Dups::sorted:
		return "sorted";
	case vesk::Verdict::Dups::unsorted:
		return "unsorted";
	default:
		return "unknown";
	}
}

enum class Output { text, json, quiet };

// Reports one file as output asks; returns its status.
int inspect(const char *file, bool full, Output output)
{
	vesk::Verdict v;
	const int code = vesk::verify_file(file, full, v);
	if (code != 0) {
		if (output == Output::json)
			std::printf("{\"file\": %s, \"error\": %s}\n", json_string(file).c_str(),
				    json_string(vesk_strerror(code)).c_str());
		else if (output == Output::text)
			std::fprintf(stderr, "vesk_inspect: %s: %s\n", text_line_name(file).c_str(),
				     vesk_strerror(code));
		return TROUBLE;
	}
	const vesk::Meta &m = v.meta;
	const bool current = m.version == vesk::CURRENT_VERSION;
	if (output == Output::json)
		std::printf("{\"file\": %s, \"format\": %u, \"page_size\": %u, \"pages\": %u, "
			    "\"records\": %llu, \"duplicates\": \"%s\", \"needs_upgrade\": %s}\n",
			    json_string(file).c_str(), m.version, m.page_size, m.page_count,
			    static_cast<unsigned long long>(m.record_count), dups_text(v.dups),
			    current ? "false" : "true");
	else if (output == Output::text)
		std::printf("%s: format %u, page size %u, %u pages, %llu records, duplicates %s, %s\n",
			    text_line_name(file).c_str(), m.version, m.page_size, m.page_count,
			    static_cast<unsigned long long>(m.record_count), dups_text(v.dups),
			    current ? "current" : "needs upgrade");
	return current ? CURRENT : NEEDS_UPGRADE;
}

} // namespace

int main(int argc, char *argv[])
{
	bool full = false;
	Output output = Output::text;
	int ch;
	while ((ch = getopt(argc, argv, "cjq")) != -1) {
		switch (ch) {
		case 'c':
			full = true;
			break;
		case 'j':
			if (output != Output::quiet)
				output = Output::json;
			break;
		case 'q':
			output = Output::quiet;
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	// A line at a time, so that lines and error lines keep the files'
	// order when both go to one pipe.
	std::setvbuf(stdout, nullptr, _IOLBF, 0);
	int status = CURRENT;
	for (int i = optind; i < argc; i++) {
		int s = inspect(argv[i], full, output);
		if (s > status)
			status = s;
	}
	if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
		std::fprintf(stderr, "vesk_inspect: standard output: %s\n", std::strerror(errno));
		return TROUBLE;
	}
	return status;
}
