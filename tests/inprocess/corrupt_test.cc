// Whatever the bytes, the upgrade ends with the right code and leaves the
// file as it was.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using fixture::Db;
using fixture::Record;
using Image = std::vector<std::uint8_t>;
using support::Session;
using vesk::Call;
using support::Scratch;

constexpr std::uint32_t PS = 512;
constexpr std::size_t PAGE1 = PS;     // first data page
constexpr std::size_t ENTRY1 = PS + 8; // its first entry, format 1

Image v(std::uint32_t version)
{
	return fixture::encode(fixture::make(version, PS, fixture::records(40)));
}

Image edited(Image image, const std::function<void(Image &)> &edit)
{
	edit(image);
	return image;
}

Image bytes(std::string_view s)
{
	return Image(s.begin(), s.end());
}

Image v1_pages(std::vector<fixture::Page> pages)
{
	Db db;
	db.version = 1;
	db.page_size = PS;
	db.pages = std::move(pages);
	return fixture::encode(db);
}

const fixture::Page unsorted_dups = {{"a", "2"}, {"a", "1"}};

struct Case {
	const char *name;
	std::function<Image()> make;
	int code;
	std::uint32_t flags = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

const Case cases[] = {
	{"empty", [] { return Image{}; }, VESK_NOT_DATABASE},
	{"three_bytes", [] { return bytes("VES"); }, VESK_NOT_DATABASE},
	{"bad_magic", [] { return edited(v(1), [](Image &i) { i[0] = 'W'; }); },
	 VESK_NOT_DATABASE},
	{"magic_only", [] { return bytes("VESK"); }, VESK_CORRUPT},
	{"seven_bytes", [] { return bytes(std::string_view("VESK\1\0\0", 7)); }, VESK_CORRUPT},
	{"newer_version_alone",
	 [] { return bytes(std::string_view("VESK\4\0\0\0", 8)); }, VESK_NEWER_FORMAT},
	{"newer_version_whatever_follows",
	 [] {
		 return edited(v(2), [](Image &i) {
			 fixture::poke32(i, 4, 7);
			 fixture::poke32(i, 8, 1000);
			 i.resize(700);
		 });
	 },
	 VESK_NEWER_FORMAT},
	{"version_0", [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 4, 0); }); },
	 VESK_CORRUPT},
	{"meta_fields_cut", [] { return edited(v(1), [](Image &i) { i.resize(14); }); },
	 VESK_CORRUPT},
	{"shorter_than_its_page", [] { return edited(v(1), [](Image &i) { i.resize(300); }); },
	 VESK_CORRUPT},
	{"not_whole_pages", [] { return edited(v(1), [](Image &i) { i.resize(i.size() + 100); }); },
	 VESK_CORRUPT},
	{"page_size_not_power_of_two",
	 [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 8, 768); }); }, VESK_CORRUPT},
	{"page_size_too_small",
	 [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 8, 256); }); }, VESK_CORRUPT},
	{"page_size_too_large",
	 [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 8, 131072); }); },
	 VESK_CORRUPT},
	{"page_count_too_high",
	 [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 12, fixture::peek32(i, 12) + 1); }); },
	 VESK_CORRUPT},
	{"page_count_zero", [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 12, 0); }); },
	 VESK_CORRUPT},
	{"page_size_zero", [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 8, 0); }); },
	 VESK_CORRUPT},
	{"page_count_too_low_v3",
	 [] { return edited(v(3), [](Image &i) { i.resize(i.size() + PS); }); }, VESK_CORRUPT},
	{"meta_checksum_v2", [] { return edited(v(2), [](Image &i) { i[100] ^= 1; }); },
	 VESK_CORRUPT},
	{"meta_checksum_v3", [] { return edited(v(3), [](Image &i) { i[33] ^= 1; }); },
	 VESK_CORRUPT},
	{"unknown_flags_v2",
	 [] {
		 return edited(v(2), [](Image &i) {
			 fixture::poke32(i, 24, 0x4);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT},
	{"unknown_flags_v3",
	 [] {
		 return edited(v(3), [](Image &i) {
			 fixture::poke32(i, 24, 0x80000002);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT},
	{"file_id_all_zero_v3",
	 [] {
		 return edited(v(3), [](Image &i) {
			 std::fill(i.begin() + 32, i.begin() + 48, 0);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT},
	{"used_past_the_page",
	 [] { return edited(v(1), [](Image &i) { fixture::poke16(i, PAGE1 + 6, PS - 7); }); },
	 VESK_CORRUPT},
	// The second of two 6-byte entries made 5 bytes longer: past `used`,
	// still inside the page.
	{"entry_past_used_within_the_page",
	 [] {
		 return edited(v1_pages({{{"a", "1"}, {"b", "2"}}}),
			       [](Image &i) { fixture::poke16(i, ENTRY1 + 6 + 2, 6); });
	 },
	 VESK_CORRUPT},
	{"entry_past_used",
	 [] {
		 return edited(v(1), [](Image &i) {
			 fixture::poke16(i, ENTRY1 + 2, static_cast<std::uint16_t>(i[ENTRY1 + 2] + 300));
		 });
	 },
	 VESK_CORRUPT},
	// Fits a format 1 page, but not the format 3 page it must go to.
	{"entry_too_long",
	 [] {
		 return edited(v1_pages({{{"k", std::string(PS - 12 - 4 - 1, 'x')}}}), [](Image &i) {
			 fixture::poke16(i, ENTRY1 + 2, PS - 12 - 4);
			 fixture::poke16(i, PAGE1 + 6, PS - 12 + 1);
		 });
	 },
	 VESK_CORRUPT},
	{"key_len_0",
	 [] {
		 return edited(v(1), [](Image &i) {
			 std::uint16_t key_len = static_cast<std::uint16_t>(i[ENTRY1] | i[ENTRY1 + 1] << 8);
			 std::uint16_t value_len =
				 static_cast<std::uint16_t>(i[ENTRY1 + 2] | i[ENTRY1 + 3] << 8);
			 fixture::poke16(i, ENTRY1, 0);
			 fixture::poke16(i, ENTRY1 + 2, static_cast<std::uint16_t>(value_len + key_len));
		 });
	 },
	 VESK_CORRUPT},
	{"entry_count_too_high",
	 [] {
		 return edited(v(1), [](Image &i) {
			 fixture::poke16(i, PAGE1 + 4, static_cast<std::uint16_t>(i[PAGE1 + 4] + 1));
		 });
	 },
	 VESK_CORRUPT},
	{"entry_count_too_low",
	 [] {
		 return edited(v(1), [](Image &i) {
			 fixture::poke16(i, PAGE1 + 4, static_cast<std::uint16_t>(i[PAGE1 + 4] - 1));
		 });
	 },
	 VESK_CORRUPT},
	{"used_longer_than_the_entries",
	 [] {
		 return edited(v(1), [](Image &i) {
			 fixture::poke16(i, PAGE1 + 6, static_cast<std::uint16_t>(
							       (i[PAGE1 + 6] | i[PAGE1 + 7] << 8) + 4));
		 });
	 },
	 VESK_CORRUPT},
	{"keys_out_of_order_in_a_page",
	 [] { return v1_pages({{{"b", "1"}, {"a", "1"}}}); }, VESK_CORRUPT},
	{"keys_out_of_order_across_pages",
	 [] { return v1_pages({{{"b", "1"}}, {}, {{"a", "1"}}}); }, VESK_CORRUPT},
	{"extension_before_its_prefix",
	 [] { return v1_pages({{{"ab", "1"}, {"a", "1"}}}); }, VESK_CORRUPT},
	{"record_count_too_high",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = 41;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT},
	{"record_count_too_low",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = 39;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT},
	{"page_number_wrong",
	 [] { return edited(v(1), [](Image &i) { fixture::poke32(i, 2 * PS, 9); }); }, VESK_CORRUPT},
	{"dups_unsorted", [] { return v1_pages({unsorted_dups}); }, VESK_DUPS_UNSORTED,
	 VESK_UPGRADE_SORTED_DUPS},
	// The first violation met decides; the record count comes last.
	{"dups_before_a_bad_page",
	 [] {
		 return edited(v1_pages({unsorted_dups, {{"b", "1"}}}),
			       [](Image &i) { fixture::poke32(i, 2 * PS, 5); });
	 },
	 VESK_DUPS_UNSORTED, VESK_UPGRADE_SORTED_DUPS},
	{"bad_page_before_dups",
	 [] {
		 return edited(v1_pages({{{"0", "1"}}, unsorted_dups}),
			       [](Image &i) { fixture::poke32(i, PS, 5); });
	 },
	 VESK_CORRUPT, VESK_UPGRADE_SORTED_DUPS},
	{"dups_before_the_record_count",
	 [] {
		 Db db;
		 db.page_size = PS;
		 db.pages = {unsorted_dups};
		 db.record_count = 3;
		 return fixture::encode(db);
	 },
	 VESK_DUPS_UNSORTED, VESK_UPGRADE_SORTED_DUPS},
};

struct Corrupt : testing::TestWithParam<Case> {};

TEST_P(Corrupt, GivesItsCodeAndLeavesTheFile)
{
	const Case &c = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const Image image = c.make();
	support::write_file(path, image);

	Session s(dir.path());
	const int code = s.upgrade(path, c.flags);
	EXPECT_EQ(code, c.code) << vesk_strerror(code);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Shapes, Corrupt, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.name; });

struct NotAFile : testing::Test {
	Scratch dir;
	Session s{dir.path()};
};

TEST_F(NotAFile, DirectoryIsEISDIR)
{
	ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
	EXPECT_EQ(s.upgrade(dir.file("d")), EISDIR);
}

// Opening a FIFO for reading would wait for a writer; the test would hang.
// Its name is walked, but nothing is opened for reading.
TEST_F(NotAFile, FifoIsNotADatabaseAndIsNeverOpened)
{
	ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
	int opens = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::open) {
			opens++;
			EXPECT_TRUE(args.flags & O_PATH) << std::hex << args.flags;
		}
		return 0;
	};
	EXPECT_EQ(s.upgrade(dir.file("fifo")), VESK_NOT_DATABASE);
	EXPECT_GT(opens, 0);
}

TEST_F(NotAFile, DeviceIsNotADatabase)
{
	EXPECT_EQ(s.upgrade("/dev/null"), VESK_NOT_DATABASE);
	ASSERT_EQ(symlink("/dev/null", dir.file("link").c_str()), 0);
	EXPECT_EQ(s.upgrade(dir.file("link")), VESK_NOT_DATABASE);
}

TEST_F(NotAFile, SocketIsNotADatabase)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	const std::string path = dir.file("socket");
	ASSERT_LT(path.size(), sizeof addr.sun_path);
	std::strcpy(addr.sun_path, path.c_str());
	support::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(sock);
	ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	EXPECT_EQ(s.upgrade(path), VESK_NOT_DATABASE);
}

TEST_F(NotAFile, MissingFileGivesTheSystemsCode)
{
	EXPECT_EQ(s.upgrade(dir.file("missing")), ENOENT);
	ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
	EXPECT_EQ(s.upgrade(dir.file("dangling")), ENOENT);
	support::write_file(dir.file("plain"), v(1));
	EXPECT_EQ(s.upgrade(dir.file("plain") + "/"), ENOTDIR);
	EXPECT_EQ(s.upgrade(""), ENOENT);
}

} // namespace
