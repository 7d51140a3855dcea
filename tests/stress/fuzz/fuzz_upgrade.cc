// Fuzz target: any bytes, written as a database file, are upgraded through
// the C interface (with and without VESK_UPGRADE_SORTED_DUPS) and read by
// vesk_inspect's reader.  Each must end with a code; the sanitizers catch
// crashes, bad reads and leaks, libFuzzer's timeout a loop.  Beyond that:
// - a failed upgrade leaves the file as it was and nothing beside it;
// - a successful one leaves a format 3 file that the fixture's independent
//   decoder accepts (format 1), whose data pages are the input's (format 2),
//   or the input itself (format 3);
// - vesk_db_check gives the upgrade's code, with and without
//   VESK_UPGRADE_SORTED_DUPS, before the upgrade is made, and its check of
//   every page of a format 1 file agrees with both: the code without the
//   flag, and the duplicates sorted exactly where the flag is accepted.
// Any breach aborts, which libFuzzer reports as a finding.
#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "files.h"
#include "fixture.h"
#include "scratch.h"
#include "vesk.h"

namespace {

[[noreturn]] void breach(const char *what, int code)
{
	std::fprintf(stderr, "fuzz_upgrade: %s (code %d: %s)\n", what, code, vesk_strerror(code));
	std::abort();
}

// On a memory file system where one can be written, since every successful
// upgrade flushes to disk; else ($TMPDIR, /tmp) where the tests make theirs:
// a chroot's /dev/shm may be missing, read-only or root's alone.  A failure
// there too is a finding, not an exception that would escape into libFuzzer.
support::Scratch make_scratch()
{
	try {
		return support::Scratch("vesk-fuzz", "/dev/shm");
	} catch (const std::system_error &) {
	}
	try {
		return support::Scratch("vesk-fuzz");
	} catch (const std::system_error &e) {
		breach("cannot make a scratch directory", e.code().value());
	}
}

// Made once and removed at exit.
const std::string &scratch()
{
	static const support::Scratch dir = make_scratch();
	return dir.path();
}

std::size_t entry_count(const std::string &dir)
{
	std::size_t n = 0;
	if (DIR *d = ::opendir(dir.c_str())) {
		while (dirent *e = ::readdir(d))
			n += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
		::closedir(d);
	}
	return n;
}

std::uint32_t version_of(std::span<const std::uint8_t> bytes)
{
	if (bytes.size() < 8 || std::memcmp(bytes.data(), "VESK", 4) != 0)
		return 0;
	return fixture::peek32(bytes, 4);
}

// Checks what a successful upgrade of input left in after.
void check_upgraded(std::span<const std::uint8_t> input, const std::vector<std::uint8_t> &after,
		    std::uint32_t flags)
{
	fixture::Db out;
	switch (version_of(input)) {
	case 1: {
		if (std::string why = fixture::decode(after, out); !why.empty())
			breach(("upgraded format 1 file does not decode: " + why).c_str(), 0);
		fixture::Db in;
		if (std::string why = fixture::decode(input, in, false); !why.empty())
			breach(("upgrade accepted a file the decoder rejects: " + why).c_str(), 0);
		if (out.version != 3 || fixture::flatten(out) != fixture::flatten(in) ||
		    out.page_size != in.page_size ||
		    out.flags != (flags & VESK_UPGRADE_SORTED_DUPS ? fixture::FLAG_DUPS_SORTED : 0))
			breach("upgraded format 1 file does not hold the input's records", 0);
		break;
	}
	case 2: {
		std::uint32_t page_size = fixture::peek32(input, 8);
		if (after.size() != input.size() || version_of(after) != 3 ||
		    std::memcmp(after.data() + page_size, input.data() + page_size,
				input.size() - page_size) != 0)
			breach("format 2 upgrade changed the data pages", 0);
		// Its data pages are the input's, sound or not; its meta page is
		// new and must be one that every reader accepts.
		const auto meta = std::span<const std::uint8_t>(after).first(page_size);
		if (fixture::peek32(meta, 28) != fixture::page_checksum(meta, 28) ||
		    (fixture::peek32(meta, 24) & ~fixture::FLAG_DUPS_SORTED) != 0 ||
		    std::all_of(meta.begin() + 32, meta.begin() + 48, [](auto b) { return b == 0; }))
			breach("format 2 upgrade wrote a meta page that readers reject", 0);
		break;
	}
	case 3:
		if (!std::equal(after.begin(), after.end(), input.begin(), input.end()))
			breach("a format 3 file was rewritten", 0);
		break;
	default:
		breach("upgrade accepted a file of no known version", 0);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::span<const std::uint8_t> input(data, size);
	const std::string &dir = scratch();
	const std::string path = dir + "/fuzz.vdb";

	vesk_env *env;
	if (int code = vesk_env_create(&env, 0))
		breach("vesk_env_create", code);
	FILE *sink = std::fopen("/dev/null", "w");
	vesk_env_set_error_stream(env, sink);
	if (int code = vesk_env_open(env, dir.c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0))
		breach("vesk_env_open", code);

	// What the check says first, on the bytes as they are.
	const std::uint32_t flag_words[2] = {0, VESK_UPGRADE_SORTED_DUPS};
	int check_codes[2], paged;
	vesk_file_info pages = {};
	{
		support::write_file(path, input);
		vesk_db *db;
		if (int code = vesk_create(&db, env, 0))
			breach("vesk_create", code);
		for (int i = 0; i < 2; i++)
			check_codes[i] = vesk_db_check(db, "fuzz.vdb", flag_words[i], nullptr);
		paged = vesk_db_check(db, "fuzz.vdb", VESK_CHECK_PAGES, &pages);
		if (int closed = vesk_db_close(db, 0))
			breach("vesk_db_close", closed);
		if (entry_count(dir) != 1)
			breach("the check left something beside the file", paged);
		auto after = support::read_file(path);
		if (!std::equal(after.begin(), after.end(), input.begin(), input.end()))
			breach("the check changed the file", paged);
	}

	int upgrade_codes[2];
	for (int i = 0; i < 2; i++) {
		support::write_file(path, input);
		vesk_db *db;
		if (int code = vesk_create(&db, env, 0))
			breach("vesk_create", code);
		vesk_db_set_error_stream(db, sink);
		int code = upgrade_codes[i] = vesk_db_upgrade(db, "fuzz.vdb", flag_words[i]);
		if (code != 0)
			vesk_db_report_error(db, code, "VESK->upgrade: %s", "fuzz.vdb");
		if (int closed = vesk_db_close(db, 0))
			breach("vesk_db_close", closed);

		auto after = support::read_file(path);
		if (entry_count(dir) != 1)
			breach("something was left beside the file", code);
		if (code != 0) {
			if (!std::equal(after.begin(), after.end(), input.begin(), input.end()))
				breach("a failed upgrade changed the file", code);
		} else {
			check_upgraded(input, after, flag_words[i]);
		}
		if (check_codes[i] != code)
			breach("vesk_db_check's code is not the upgrade's", check_codes[i]);
	}
	if (int code = vesk_env_close(env, 0))
		breach("vesk_env_close", code);
	std::fclose(sink);

	if (version_of(input) == 1 && paged != upgrade_codes[0])
		breach("the check of every page and the upgrade disagree on a format 1 file", paged);
	if (version_of(input) == 1 && paged == 0 &&
	    (pages.dups == VESK_DUPS_SORTED) != (upgrade_codes[1] == 0))
		breach("the check of every page and the sorted flag disagree on the duplicates",
		       upgrade_codes[1]);
	return 0;
}
