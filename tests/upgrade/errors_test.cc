// Every documented refusal, end to end: the tool's exact report, status 1,
// and the original as it was, with no temporary file beside it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "harness.h"

namespace {

using support::Scratch;
using fixture::Record;
using Bytes = std::vector<std::uint8_t>;

// What the cases expect after the file's name in the report. The magic draws the line between the
// first two: "VES" is no database, while all of "VESK" with one byte more is a corrupt one.
constexpr const char *NOT_DATABASE = "not a vesk database file";
constexpr const char *CORRUPT = "database file is corrupt";
// Expected for a version above 3 whatever follows it, even when the file ends after 8 bytes;
// version 0 counts as corrupt instead.
constexpr const char *NEWER = "database file was written by a newer library version";

Bytes v1(std::uint32_t page_size = 512, std::size_t n = 60)
{
	return fixture::encode(fixture::make(1, page_size, fixture::records(n, 4, 16)));
}

Bytes v3()
{
	return fixture::encode(fixture::make(3, 512, fixture::records(60, 4, 16)));
}

Bytes text(const char *s)
{
	// The length stops at the first NUL, so "VESK\1\0" gives five bytes: the magic and a single
	// byte of the version.
	return Bytes(s, s + std::strlen(s));
}

// A meta page alone, as far as the given fields go.
Bytes meta(std::uint32_t version, std::uint32_t page_size, std::uint32_t page_count,
	   std::size_t size)
{
	// Size must be at least 8, since magic and version are written unchecked. The later fields go
	// in only where they fit, so that an 8-byte file can end right after its version.
	Bytes b(size, 0);
	std::memcpy(b.data(), "VESK", 4);
	fixture::poke32(b, 4, version);
	if (size >= 12)
		fixture::poke32(b, 8, page_size);
	if (size >= 16)
		fixture::poke32(b, 12, page_count);
	return b;
}

// What stands at the path when the tool runs. Only File has contents of the case's own; the two
// links are symbolic ones, to /dev/null and to a name that does not exist.
enum class Kind { File, Directory, Missing, Fifo, Socket, DeviceLink, DanglingLink };

struct ErrorCase {
	const char *name;
	const char *text;
	Kind kind = Kind::File;
	// Must be set for Kind::File, where the test calls it without a check. As a function it builds
	// the file's bytes when the case runs, not when the table is set up.
	Bytes (*bytes)() = nullptr;
	const char *file = "db";
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// Page 1 of a 512-byte format 1 file: header at 512, first entry at 520.
constexpr std::size_t P1 = 512, E1 = 520;

// Most rows damage one thing in a good file, at offsets the pokes share. Meta page: version at 4,
// page size at 8, page count at 12, record count at 16. Page: number at 0, entry count at 4,
// `used` at 6, not counting the 8-byte header. Entry: key length at 0, value length at 2, key from
// 4. Page 1 of v1() uses 15 * 33 = 495 bytes and ends at 503, so a `used` of 505 would end at 513,
// one byte past the page.
const ErrorCase error_cases[] = {
	{"bad_magic", NOT_DATABASE, Kind::File, [] { auto b = v1(); b[3] = 'X'; return b; }},
	{"empty_file", NOT_DATABASE, Kind::File, [] { return Bytes{}; }},
	{"three_bytes_of_magic", NOT_DATABASE, Kind::File, [] { return text("VES"); }},
	{"short_file", CORRUPT, Kind::File, [] { return text("VESK\1\0"); }},
	{"shorter_than_its_meta_page", CORRUPT, Kind::File,
	 [] { auto b = v1(); b.resize(100); return b; }},
	{"meta_fields_only", CORRUPT, Kind::File, [] { return meta(1, 512, 1, 24); }},
	{"size_not_a_multiple_of_the_page_size", CORRUPT, Kind::File,
	 [] { auto b = v1(); b.push_back(0); return b; }},
	{"page_count_does_not_match_size", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke32(b, 12, fixture::peek32(b, 12) + 1); return b; }},
	{"page_count_zero", CORRUPT, Kind::File, [] { return meta(1, 512, 0, 512); }},
	{"page_size_not_a_power_of_two", CORRUPT, Kind::File, [] { return meta(1, 1000, 2, 2000); }},
	{"page_size_below_512", CORRUPT, Kind::File, [] { return meta(1, 256, 4, 1024); }},
	{"page_size_above_65536", CORRUPT, Kind::File, [] { return meta(1, 131072, 1, 131072); }},
	{"page_size_zero", CORRUPT, Kind::File, [] { return meta(1, 0, 1, 512); }},
	{"bad_meta_checksum_format2", CORRUPT, Kind::File, [] {
		 auto b = fixture::encode(fixture::make(2, 512, fixture::records(60)));
		 // The file is not sealed again after this flip, so the checksum no longer agrees with the
		 // page.
		 b[28] ^= 0x01;
		 return b;
	 }},
	{"bad_meta_checksum_format3", CORRUPT, Kind::File, [] { auto b = v3(); b[40] ^= 0x10; return b; }},
	// Format 3 has no place for it: the upgrade must not write a file that
	// every reader calls corrupt.
	{"unknown_flag_bits_format2", CORRUPT, Kind::File, [] {
		 auto b = fixture::encode(fixture::make(2, 512, fixture::records(60)));
		 fixture::poke32(b, 24, 0x2 | 0x10);
		 // Sealed anew, so that the unknown bit 0x10 is what gets refused and not a stale
		 // checksum.
		 fixture::seal(b);
		 return b;
	 }},
	{"format3_page_count_does_not_match_size", CORRUPT, Kind::File, [] {
		 auto b = v3();
		 // Grown by one whole page: the size stays a multiple of 512, and only the page count in
		 // the untouched meta page disagrees with it.
		 b.resize(b.size() + 512);
		 return b;
	 }},
	{"used_overruns_its_page", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke16(b, P1 + 6, 505); return b; }},
	// The last of page 1's 15 entries (33 bytes each, at 470 in the page)
	// made 5 bytes longer: past `used`, still inside the page.
	{"entry_overruns_used", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke16(b, P1 + 470 + 2, 21); return b; }},
	{"entry_overruns_its_page", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke16(b, P1 + 470 + 2, 100); return b; }},
	{"entry_count_too_high", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke16(b, P1 + 4, b[P1 + 4] + 1); return b; }},
	{"entry_count_too_low", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke16(b, P1 + 4, b[P1 + 4] - 1); return b; }},
	{"empty_key", CORRUPT, Kind::File, [] {
		 // Same entry length, but the key's bytes counted as value.
		 auto b = v1();
		 // The value length has to be written first, as it reads the key length that the next line
		 // clears. Here 16 + 13 becomes 29, and the entry still takes 4 + 0 + 29 = 33 bytes.
		 fixture::poke16(b, E1 + 2, static_cast<std::uint16_t>(b[E1 + 2] + b[E1]));
		 fixture::poke16(b, E1, 0);
		 return b;
	 }},
	{"entry_larger_than_any_page_allows", CORRUPT, Kind::File, [] {
		 // 502 bytes fit after format 1's header but exceed page size - 12.
		 const Record r{"k", std::string(495, 'v')};
		 // As encoded, the entry takes 4 + 1 + 495 = 500 bytes, just the limit of 512 - 12. A
		 // value length of 497 makes it 502, and `used` is raised to match, so that its size is
		 // the only thing wrong.
		 auto b = fixture::encode(fixture::make(1, 512, std::span(&r, 1)));
		 fixture::poke16(b, E1 + 2, 497);
		 fixture::poke16(b, P1 + 6, 502);
		 return b;
	 }},
	{"wrong_page_number", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke32(b, 2 * 512, 5); return b; }},
	{"keys_out_of_order_in_a_page", CORRUPT, Kind::File,
	 [] { auto b = v1(); b[E1 + 4] = 'z'; return b; }},
	{"keys_out_of_order_across_pages", CORRUPT, Kind::File,
	 [] { auto b = v1(); b[2 * 512 + 8 + 4] = 'a'; return b; }},
	{"record_count_too_high", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke64(b, 16, 61); return b; }},
	{"record_count_too_low", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke64(b, 16, 59); return b; }},
	{"version_zero", CORRUPT, Kind::File,
	 [] { auto b = v1(); fixture::poke32(b, 4, 0); return b; }},
	{"newer_version", NEWER, Kind::File, [] {
		 auto b = v3();
		 fixture::poke32(b, 4, 4);
		 // Sealed again, so that apart from its version the file is still a well-formed one.
		 fixture::seal(b);
		 return b;
	 }},
	{"newer_version_and_nothing_after_it", NEWER, Kind::File, [] { return meta(4, 0, 0, 8); }},
	{"newer_version_over_junk", NEWER, Kind::File,
	 [] { auto b = text("VESK\xff\xff\xff\xffjunk"); return b; }},
	{"directory", "Is a directory", Kind::Directory},
	{"missing_file", "No such file or directory", Kind::Missing},
	{"fifo", NOT_DATABASE, Kind::Fifo},
	{"socket", NOT_DATABASE, Kind::Socket},
	{"link_to_a_device", NOT_DATABASE, Kind::DeviceLink},
	{"dangling_link", "No such file or directory", Kind::DanglingLink},
	{"name_with_per_cent_signs", "No such file or directory", Kind::Missing, nullptr,
	 "50%s%n%d.db"},
};

class Refused : public testing::TestWithParam<ErrorCase> {};

TEST_P(Refused, ReportsExactlyAndLeavesEverythingAsItWas)
{
	const ErrorCase &c = GetParam();
	Scratch dir;
	const std::string path = dir.file(c.file);
	// Holds the bound socket open until the tool has ended.
	std::optional<int> socket_fd;
	switch (c.kind) {
	case Kind::File:
		fixture::write_file(path, c.bytes());
		break;
	case Kind::Directory:
		ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
		break;
	case Kind::Missing:
		break;
	case Kind::Fifo:
		// Nobody opens the other end, so a tool that opened this for reading in the blocking way
		// would wait until run_tool kills it.
		ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
		break;
	case Kind::Socket: {
		sockaddr_un addr{};
		addr.sun_family = AF_UNIX;
		// Strictly less, which leaves room for the NUL that strcpy adds; a scratch path too long
		// fails here instead of running over the array.
		ASSERT_LT(path.size(), sizeof addr.sun_path);
		std::strcpy(addr.sun_path, path.c_str());
		socket_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		ASSERT_GE(*socket_fd, 0);
		ASSERT_EQ(::bind(*socket_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
		break;
	}
	case Kind::DeviceLink:
		ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);
		break;
	case Kind::DanglingLink:
		ASSERT_EQ(::symlink("nowhere", path.c_str()), 0);
		break;
	}
	// Listed after the setup, so that the case's own file is included and anything else found
	// later was left by the tool.
	const auto names = dir.entries();
	// Stays empty for a missing file and a dangling link, where the stat in snapshot would throw.
	std::optional<e2e::Snapshot> before;
	// (A device's times are not the test's to pin.)
	if (c.kind != Kind::Missing && c.kind != Kind::DanglingLink && c.kind != Kind::DeviceLink)
		before = e2e::snapshot(path);

	auto r = e2e::run_tool({{"-h", dir.path(), c.file}, dir.path()});
	if (socket_fd)
		::close(*socket_fd);

	// A crash or the kill after run_tool's time limit shows here, apart from a wrong exit status.
	EXPECT_EQ(r.term_signal, 0) << support::describe(r);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, e2e::upgrade_report(c.file, c.text));
	EXPECT_EQ(dir.entries(), names);
	if (before) {
		// The inode and modification time are in the snapshot too, so a file replaced by an
		// identical copy would not pass for the original.
		EXPECT_EQ(e2e::snapshot(path), *before);
	}
}

// The names become part of the test names, so each must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(error_cases),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
