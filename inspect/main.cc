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

// The length of the well-formed UTF-8 sequence at s, or 0.
std::size_t utf8_length(std::string_view s)
{
	const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
	const auto tail = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
	const unsigned c = b(0);
	if (c >= 0xc2 && c <= 0xdf && tail(1))
		return 2;
	if (c >= 0xe0 && c <= 0xef && tail(1) && tail(2)) {
		const unsigned next = b(1);
		if ((c == 0xe0 && next < 0xa0) || (c == 0xed && next >= 0xa0)) // overlong, surrogate
			return 0;
		return 3;
	}
	if (c >= 0xf0 && c <= 0xf4 && tail(1) && tail(2) && tail(3)) {
		const unsigned next = b(1);
		if ((c == 0xf0 && next < 0x90) || (c == 0xf4 && next >= 0x90)) // overlong, too high
			return 0;
		return 4;
	}
	return 0;
}

// A JSON string of any bytes: well-formed UTF-8 as it is, control
// characters escaped, and each byte of anything else as the lone surrogate
// U+DC80 + (byte - 0x80), as file names are often decoded, so that the name
// can be had back.
std::string json_string(std::string_view s)
{
	std::string out = "\"";
	char hex[8];
	while (!s.empty()) {
		const unsigned char c = static_cast<unsigned char>(s[0]);
		std::size_t len = c < 0x80 ? 1 : utf8_length(s);
		if (c == '"' || c == '\\') {
			out += '\\';
			out += static_cast<char>(c);
		} else if (c < 0x20 || c == 0x7f) {
			std::snprintf(hex, sizeof hex, "\\u%04x", c);
			out += hex;
		} else if (len == 0) {
			std::snprintf(hex, sizeof hex, "\\u%04x", 0xdc00 + c);
			out += hex;
			len = 1;
		} else {
			out.append(s.substr(0, len));
		}
		s.remove_prefix(len);
	}
	return out + '"';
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
			std::fprintf(stderr, "vesk_inspect: %s: %s\n", file, vesk_strerror(code));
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
			    file, m.version, m.page_size, m.page_count,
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
