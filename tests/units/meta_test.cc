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

// As a reader that took the file's first bytes, up to the largest page.
int read(const Image &image, vesk::Meta &meta)
{
	const std::size_t head = std::min<std::size_t>(image.size(), vesk::MAX_PAGE_SIZE);
	return vesk::read_meta({image.data(), head}, image.size(), meta);
}

struct Case {
	const char *name;
	std::function<Image()> make;
	int code;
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
};

struct BadMeta : testing::TestWithParam<Case> {};

TEST_P(BadMeta, GivesItsCode)
{
	vesk::Meta meta;
	const int code = read(GetParam().make(), meta);
	EXPECT_EQ(code, GetParam().code) << vesk_strerror(code);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BadMeta, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.name; });

TEST(GoodMeta, GivesItsFields)
{
	for (std::uint32_t version : {1u, 2u, 3u}) {
		const auto db = fixture::make(version, 1024, fixture::records(90, 3),
					      version >= 2 ? fixture::FLAG_DUPS_SORTED : 0);
		const Image image = fixture::encode(db);
		vesk::Meta meta;
		ASSERT_EQ(read(image, meta), 0) << version;
		EXPECT_EQ(meta.version, version);
		EXPECT_EQ(meta.page_size, 1024u);
		EXPECT_EQ(meta.page_count, image.size() / 1024);
		EXPECT_EQ(meta.record_count, 90u);
		EXPECT_EQ(meta.flags, version >= 2 ? vesk::FLAG_DUPS_SORTED : 0);
		if (version == 3) {
			EXPECT_TRUE(std::equal(db.file_id.begin(), db.file_id.end(), meta.file_id));
		}
	}
}

// What write_meta_v3 makes the independent decoder takes, field for field.
TEST(NewMeta, IsAFormat3MetaPage)
{
	fixture::Db db = fixture::make(3, 2048, {});
	Image image = fixture::encode(db);
	vesk::Meta meta;
	meta.version = 3;
	meta.page_size = 2048;
	meta.page_count = 1;
	meta.record_count = 0;
	meta.flags = vesk::FLAG_DUPS_SORTED;
	std::copy(db.file_id.begin(), db.file_id.end(), meta.file_id);
	std::fill(image.begin(), image.end(), 0xee); // nothing of it may stay
	vesk::write_meta_v3(meta, image.data());
	fixture::Db out;
	ASSERT_EQ(fixture::decode(image, out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(out.flags, fixture::FLAG_DUPS_SORTED);
	EXPECT_EQ(out.file_id, db.file_id);
	EXPECT_EQ(out.writer_major, 3);
	EXPECT_EQ(out.writer_minor, 3);
	EXPECT_EQ(out.writer_patch, 11);
}

} // namespace
