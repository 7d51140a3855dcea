// The meta page as every reader checks it, in the order that decides which
// code a bad file gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixture.h"
#include "format/meta.h"
#include "vesk.h"

namespace {

using Image = std::vector<std::uint8_t>;

constexpr std::uint32_t PS = 512;

// Forty records at this page size fill four pages, 2048 bytes. The cases below spell out numbers
// that follow from it, such as 2148 bytes or 5 pages against 4, so changing either value changes
// their texts.
Image v(std::uint32_t version)
{
	return fixture::encode(fixture::make(version, PS, fixture::records(40)));
}

// A literal with zero bytes in it needs a string_view with an explicit length, since the
// conversion from a plain literal stops at the first zero.
Image bytes(std::string_view s)
{
	return Image(s.begin(), s.end());
}

// As a reader that took the file's first bytes, up to the largest page,
// into a buffer of that size.  What lies in the buffer past them must not
// count: the bytes of a sound meta page there, or all ones, give the same.
int read(const Image &image, vesk::Meta &meta, std::string &why)
{
	// The reader gets at most one largest page of bytes but the full file size beside it, as the
	// page count is checked against the whole file.
	const std::size_t head = std::min<std::size_t>(image.size(), vesk::MAX_PAGE_SIZE);
	static const Image sound = v(1);
	int code = 0;
	// The first pass, over the sound page, sets the results handed back; the second, over all
	// ones, is just compared with it in code and text. A magic-only file shows why: its missing
	// version field would be filled by a valid one in the first pass and by 0xffffffff in the
	// second.
	for (bool ones : {false, true}) {
		Image buffer(vesk::MAX_PAGE_SIZE, 0xff);
		if (!ones)
			std::copy(sound.begin(), sound.begin() + std::min(sound.size(), buffer.size()),
				  buffer.begin());
		std::copy(image.begin(), image.begin() + long(head), buffer.begin());
		vesk::Meta got;
		std::string said;
		const int c = vesk::read_meta({buffer.data(), head}, image.size(), got, said);
		if (!ones) {
			code = c;
			meta = got;
			why = said;
		} else {
			EXPECT_EQ(c, code) << "the bytes past the file's changed the code";
			EXPECT_EQ(said, why);
		}
	}
	return code;
}

int read(const Image &image, vesk::Meta &meta)
{
	std::string why;
	return read(image, meta, why);
}

struct Case {
	// The name becomes part of the test's name, so it must be unique and made of letters, digits
	// and underscores. The image comes from a function, so it is built when the test runs and not
	// during static initialisation.
	const char *name;
	std::function<Image()> make;
	int code;
	const char *why = "";
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the object's
// raw bytes.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// The rows pin the order of the checks: magic, version, length of the fixed fields, page size,
// whole pages, page count, checksum, then flags and file id. Page size 768 shows one step: 2048
// bytes are no multiple of it either, yet the page size is what gets reported. The version 1 rows
// change fields without sealing, as that format's checks here do not reach a checksum.
const Case cases[] = {
	{"empty", [] { return Image{}; }, VESK_NOT_DATABASE,
	 "the file does not begin with \"VESK\""},
	{"three_bytes", [] { return bytes("VES"); }, VESK_NOT_DATABASE,
	 "the file does not begin with \"VESK\""},
	{"bad_magic", [] { return fixture::edited(v(1), [](Image &i) { i[0] = 'W'; }); },
	 VESK_NOT_DATABASE,
	 "the file does not begin with \"VESK\""},
	{"magic_only", [] { return bytes("VESK"); }, VESK_CORRUPT,
	 "meta page: the file ends after its 4 bytes"},
	{"seven_bytes", [] { return bytes(std::string_view("VESK\1\0\0", 7)); }, VESK_CORRUPT,
	 "meta page: the file ends after its 7 bytes"},
	{"sixteen_bytes", [] { return fixture::edited(v(1), [](Image &i) { i.resize(16); }); },
	 VESK_CORRUPT,
	 "meta page: the file's 16 bytes are no whole number of 512-byte pages"},
	{"newer_version_alone",
	 [] { return bytes(std::string_view("VESK\4\0\0\0", 8)); }, VESK_NEWER_FORMAT,
	 "format 4; this library reads formats 1 to 3"},
	{"newer_version_whatever_follows",
	 [] {
		 // Page size 1000 and a length of 700 would each be corrupt in a known format. The newer
		 // version must win, because a later format may lay out the rest differently.
		 return fixture::edited(v(2), [](Image &i) {
			 fixture::poke32(i, 4, 7);
			 fixture::poke32(i, 8, 1000);
			 i.resize(700);
		 });
	 },
	 VESK_NEWER_FORMAT,
	 "format 7; this library reads formats 1 to 3"},
	{"version_0", [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 4, 0); }); },
	 VESK_CORRUPT,
	 "meta page: format 0"},
	{"meta_fields_cut", [] { return fixture::edited(v(1), [](Image &i) { i.resize(14); }); },
	 VESK_CORRUPT,
	 "meta page: the file ends after its 14 bytes"},
	{"shorter_than_its_page", [] { return fixture::edited(v(1), [](Image &i) { i.resize(300); }); },
	 VESK_CORRUPT,
	 "meta page: the file's 300 bytes are no whole number of 512-byte pages"},
	{"not_whole_pages", [] { return fixture::edited(v(1), [](Image &i) { i.resize(i.size() + 100); }); },
	 VESK_CORRUPT,
	 "meta page: the file's 2148 bytes are no whole number of 512-byte pages"},
	{"page_size_not_power_of_two",
	 [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 8, 768); }); }, VESK_CORRUPT,
	 "meta page: page size 768 is no power of two from 512 to 65536"},
	{"page_size_too_small",
	 [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 8, 256); }); }, VESK_CORRUPT,
	 "meta page: page size 256 is no power of two from 512 to 65536"},
	{"page_size_too_large",
	 [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 8, 131072); }); },
	 VESK_CORRUPT,
	 "meta page: page size 131072 is no power of two from 512 to 65536"},
	{"page_count_too_high",
	 [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 12, fixture::peek32(i, 12) + 1); }); },
	 VESK_CORRUPT,
	 "meta page: it counts 5 pages, the file holds 4"},
	{"page_count_zero", [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 12, 0); }); },
	 VESK_CORRUPT,
	 "meta page: it counts 0 pages, the file holds 4"},
	{"page_size_zero", [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 8, 0); }); },
	 VESK_CORRUPT,
	 "meta page: page size 0 is no power of two from 512 to 65536"},
	{"page_count_too_low_v3",
	 [] { return fixture::edited(v(3), [](Image &i) { i.resize(i.size() + PS); }); }, VESK_CORRUPT,
	 "meta page: it counts 4 pages, the file holds 5"},
	{"meta_checksum_v2", [] { return fixture::edited(v(2), [](Image &i) { i[100] ^= 1; }); },
	 VESK_CORRUPT,
	 "meta page: its checksum is wrong"},
	{"meta_checksum_v3", [] { return fixture::edited(v(3), [](Image &i) { i[33] ^= 1; }); },
	 VESK_CORRUPT,
	 "meta page: its checksum is wrong"},
	{"unknown_flags_v2",
	 [] {
		 // Sealing after the change makes the checksum right again; without it the file would be
		 // refused for its checksum and the flags check would not be reached.
		 return fixture::edited(v(2), [](Image &i) {
			 fixture::poke32(i, 24, 0x4);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT,
	 "meta page: unknown flags 0x4"},
	{"unknown_flags_v3",
	 [] {
		 return fixture::edited(v(3), [](Image &i) {
			 // Two bits are set but the message names just 0x80000000, so the test also shows that
			 // 0x2 is accepted in format 3 and left out of the report.
			 fixture::poke32(i, 24, 0x80000002);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT,
	 "meta page: unknown flags 0x80000000"},
	{"file_id_all_zero_v3",
	 [] {
		 return fixture::edited(v(3), [](Image &i) {
			 // The file id is the 16 bytes from offset 32 to 47; it too needs a new seal to get
			 // past the checksum.
			 std::fill(i.begin() + 32, i.begin() + 48, 0);
			 fixture::seal(i);
		 });
	 },
	 VESK_CORRUPT,
	 "meta page: its file id is all zero"},
};

struct BadMeta : testing::TestWithParam<Case> {};

TEST_P(BadMeta, GivesItsCodeAndSaysWhy)
{
	vesk::Meta meta;
	std::string why;
	// read() tries both buffer fillings, so each row's code and text are held to both.
	const int code = read(GetParam().make(), meta, why);
	EXPECT_EQ(code, GetParam().code) << vesk_strerror(code);
	EXPECT_EQ(why, GetParam().why);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BadMeta, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.name; });

TEST(GoodMeta, GivesItsFields)
{
	for (std::uint32_t version : {1u, 2u, 3u}) {
		// Format 1 is made without flags and must read back as 0; the later two carry the
		// sorted-duplicates flag.
		const auto db = fixture::make(version, 1024, fixture::records(90, 3),
					      version >= 2 ? fixture::FLAG_DUPS_SORTED : 0);
		const Image image = fixture::encode(db);
		vesk::Meta meta;
		ASSERT_EQ(read(image, meta), 0) << version;
		EXPECT_EQ(meta.version, version);
		EXPECT_EQ(meta.page_size, 1024u);
		// The expected count comes from the encoded length, so it holds however many pages the
		// records take.
		EXPECT_EQ(meta.page_count, image.size() / 1024);
		EXPECT_EQ(meta.record_count, 90u);
		EXPECT_EQ(meta.flags, version >= 2 ? vesk::FLAG_DUPS_SORTED : 0);
		// The file id is compared for format 3 alone.
		if (version == 3) {
			EXPECT_TRUE(std::equal(db.file_id.begin(), db.file_id.end(), meta.file_id));
		}
	}
}

// What write_current_meta makes the independent decoder takes, field for field.
TEST(NewMeta, IsAFormat3MetaPage)
{
	// An empty database encodes to a single 2048-byte page, which lends the test a buffer of the
	// right size and a file id.
	fixture::Db db = fixture::make(3, 2048, {});
	Image image = fixture::encode(db);
	vesk::Meta meta;
	meta.version = 3;
	meta.page_size = 2048;
	meta.page_count = 1;
	meta.record_count = 0;
	// The database was made without this flag, so finding it in the decoded page proves it came
	// from meta.
	meta.flags = vesk::FLAG_DUPS_SORTED;
	std::copy(db.file_id.begin(), db.file_id.end(), meta.file_id);
	std::fill(image.begin(), image.end(), 0xee); // nothing of it may stay
	vesk::write_current_meta(meta, image.data());
	fixture::Db out;
	// decode answers with an empty string when it accepts the image. ASSERT stops here otherwise,
	// as out would not be worth comparing.
	ASSERT_EQ(fixture::decode(image, out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(out.flags, fixture::FLAG_DUPS_SORTED);
	EXPECT_EQ(out.file_id, db.file_id);
	// The writer's version is not set in meta above: write_current_meta puts in the library's own.
	EXPECT_EQ(out.writer_major, VESK_VERSION_MAJOR);
	EXPECT_EQ(out.writer_minor, VESK_VERSION_MINOR);
	EXPECT_EQ(out.writer_patch, VESK_VERSION_PATCH);
}

} // namespace
