// The data pages as the format 1 rewrite reads them: in file order, each
// page's header first and then its entries, the first violation deciding
// the code and the record count compared at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "format/meta.h"
#include "format/page_check.h"
#include "format/scan.h"
#include "vesk.h"

namespace {

using fixture::Db;
using fixture::Record;
using Image = std::vector<std::uint8_t>;
using vesk::DupCheck;
// Every scan here hands its records to one type: gcov gives no branches of
// a template from a header that one file instantiates twice.
using Emit = std::function<int(const std::uint8_t *, std::size_t)>;

constexpr std::uint32_t PS = 512;
constexpr std::size_t PAGE1 = PS;      // first data page
constexpr std::size_t ENTRY1 = PS + 8; // its first entry, format 1

struct Scan {
	int code = 0;
	bool dups_sorted = false;
	std::vector<Record> emitted;
	std::string why;
};

// Reads image's meta page, then scans its data pages through a buffer of
// buffer_pages pages, as a file would be read.
Scan scan(const Image &image, DupCheck dups, std::size_t buffer_pages = 64)
{
	Scan out;
	vesk::Meta meta;
	const std::size_t head = std::min<std::size_t>(image.size(), vesk::MAX_PAGE_SIZE);
	EXPECT_EQ(vesk::read_meta({image.data(), head}, image.size(), meta, out.why), 0)
		<< "bad fixture";
	std::vector<std::uint8_t> buf(buffer_pages * meta.page_size);
	std::vector<std::uint8_t> key(vesk::MAX_PAGE_SIZE), value(vesk::MAX_PAGE_SIZE);
	vesk::PageChecker checker(meta.version, meta.page_size, dups, key, value);
	const auto read = [&](std::uint8_t *to, std::size_t len, std::uint64_t off, std::size_t &got) {
		got = off < image.size() ? std::min<std::size_t>(len, image.size() - off) : 0;
		std::memcpy(to, image.data() + off, got);
		return 0;
	};
	const Emit emit = [&](const std::uint8_t *entry, std::size_t len) {
		const std::size_t key_len = entry[0] | entry[1] << 8;
		const char *p = reinterpret_cast<const char *>(entry + 4);
		out.emitted.push_back({std::string(p, key_len), std::string(p + key_len, len - 4 - key_len)});
		return 0;
	};
	out.code = vesk::scan_data_pages(read, meta, buf, checker, emit, out.why);
	out.dups_sorted = checker.dups_sorted();
	return out;
}

Image v1(std::size_t n = 40)
{
	return fixture::encode(fixture::make(1, PS, fixture::records(n)));
}

Image v1_pages(std::vector<fixture::Page> pages)
{
	return fixture::encode_pages(1, PS, std::move(pages));
}

const fixture::Page unsorted_dups = {{"a", "2"}, {"a", "1"}};

struct Case {
	const char *name;
	std::function<Image()> make;
	int code;
	DupCheck dups = DupCheck::ignore;
	const char *why = "";
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

const Case cases[] = {
	{"used_past_the_page",
	 [] { return fixture::edited(v1(), [](Image &i) { fixture::poke16(i, PAGE1 + 6, PS - 7); }); },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 518: its 505 used bytes run past the page"},
	// Two entries that fill the page exactly, the second made one byte
	// longer, and `used` with it: entries and `used` agree, one byte past
	// the page.
	{"used_one_byte_past_the_page",
	 [] {
		 const std::string value(252 - 4 - 1, 'v');
		 return fixture::edited(v1_pages({{{"a", value}, {"b", value}}}), [](Image &i) {
			 fixture::poke16(i, ENTRY1 + 252 + 2, 252 - 4 - 1 + 1);
			 fixture::poke16(i, PAGE1 + 6, PS - 8 + 1);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 518: its 505 used bytes run past the page"},
	// The second of two 6-byte entries made 5 bytes longer: past `used`,
	// still inside the page.
	{"entry_past_used_within_the_page",
	 [] {
		 return fixture::edited(v1_pages({{{"a", "1"}, {"b", "2"}}}),
			       [](Image &i) { fixture::poke16(i, ENTRY1 + 6 + 2, 6); });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 526: entry 2 runs past the page's used bytes"},
	{"entry_past_used",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, ENTRY1 + 2, 300);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 853: entry 2 is longer than a page of its size may hold"},
	// Fits a format 1 page, but not the format 3 page it must go to.
	{"entry_too_long",
	 [] {
		 return fixture::edited(v1_pages({{{"k", std::string(PS - 12 - 4 - 1, 'x')}}}), [](Image &i) {
			 fixture::poke16(i, ENTRY1 + 2, PS - 12 - 4);
			 fixture::poke16(i, PAGE1 + 6, PS - 12 + 1);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 520: entry 1 is longer than a page of its size may hold"},
	{"key_len_0",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, ENTRY1 + 2, fixture::peek16(i, ENTRY1));
			 fixture::poke16(i, ENTRY1, 0);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 520: entry 1 has an empty key"},
	{"entry_count_too_high",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, PAGE1 + 4, 1);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 1015: entry 16 runs past the page's used bytes"},
	{"entry_count_too_low",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, PAGE1 + 4, -1);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 982: its 14 entries end before its 495 used bytes"},
	// Room for an entry's lengths and no more: it is read, and its key is
	// empty.
	{"entry_of_its_lengths_alone",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, PAGE1 + 4, 1);
			 fixture::add16(i, PAGE1 + 6, 4);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 1015: entry 16 has an empty key"},
	{"used_longer_than_the_entries",
	 [] {
		 return fixture::edited(v1(), [](Image &i) {
			 fixture::add16(i, PAGE1 + 6, 4);
		 });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 1015: its 15 entries end before its 499 used bytes"},
	{"keys_out_of_order_in_a_page",
	 [] { return v1_pages({{{"b", "1"}, {"a", "1"}}}); }, VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 526: entry 2's key sorts before the key before it"},
	{"keys_out_of_order_across_pages",
	 [] { return v1_pages({{{"b", "1"}}, {}, {{"a", "1"}}}); }, VESK_CORRUPT, DupCheck::ignore,
	 "page 3 at byte 1544: entry 1's key sorts before the key before it"},
	{"extension_before_its_prefix",
	 [] { return v1_pages({{{"ab", "1"}, {"a", "1"}}}); }, VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 527: entry 2's key sorts before the key before it"},
	// A page's last key kept over a longer one, then its extension: only
	// the bytes both have are compared, whatever lies past the shorter.
	{"prefix_then_its_extension_after_a_longer_key",
	 [] { return v1_pages({{{"aa\xff", "1"}}, {{"ab", "\xff"}}, {{"abc", "1"}}}); }, 0},
	{"record_count_too_high",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = 41;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "the meta page counts 41 records, the pages hold 40"},
	// 64 bits: cut to 32, the count would match.
	{"record_count_past_2_to_the_32",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = (std::uint64_t(1) << 32) + 40;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "the meta page counts 4294967336 records, the pages hold 40"},
	{"record_count_too_low",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = 39;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "the meta page counts 39 records, the pages hold 40"},
	{"page_number_wrong",
	 [] { return fixture::edited(v1(), [](Image &i) { fixture::poke32(i, 2 * PS, 9); }); }, VESK_CORRUPT, DupCheck::ignore,
	 "page 2 at byte 1024: it says it is page 9"},
	{"dups_unsorted", [] { return v1_pages({unsorted_dups}); }, VESK_DUPS_UNSORTED,
	 DupCheck::require,
	 "page 1 at byte 526: entry 2's value sorts before that of the duplicate before it"},
	{"dups_unsorted_ignored", [] { return v1_pages({unsorted_dups}); }, 0},
	// Non-decreasing: equal duplicates are in order, in a page and across
	// pages, as a value before its extensions is.
	{"dups_equal_values", [] { return v1_pages({{{"a", "1"}, {"a", "1"}}, {{"a", "1"}}}); }, 0,
	 DupCheck::require},
	{"dups_value_before_its_extension", [] { return v1_pages({{{"a", "1"}, {"a", "12"}}}); }, 0,
	 DupCheck::require},
	// An extension of the key before is another key, not its duplicate.
	{"extension_after_its_prefix_with_a_smaller_value",
	 [] { return v1_pages({{{"a", "2"}, {"ab", "1"}}}); }, 0, DupCheck::require},
	{"dups_extension_before_its_value", [] { return v1_pages({{{"a", "12"}, {"a", "1"}}}); },
	 VESK_DUPS_UNSORTED, DupCheck::require,
	 "page 1 at byte 527: entry 2's value sorts before that of the duplicate before it"},
	// The first violation met decides; the record count comes last.
	{"dups_before_a_bad_page",
	 [] {
		 return fixture::edited(v1_pages({unsorted_dups, {{"b", "1"}}}),
			       [](Image &i) { fixture::poke32(i, 2 * PS, 5); });
	 },
	 VESK_DUPS_UNSORTED, DupCheck::require,
	 "page 1 at byte 526: entry 2's value sorts before that of the duplicate before it"},
	{"bad_page_before_dups",
	 [] {
		 return fixture::edited(v1_pages({{{"0", "1"}}, unsorted_dups}),
			       [](Image &i) { fixture::poke32(i, PS, 5); });
	 },
	 VESK_CORRUPT, DupCheck::require,
	 "page 1 at byte 512: it says it is page 5"},
	{"dups_before_the_record_count",
	 [] {
		 Db db;
		 db.page_size = PS;
		 db.pages = {unsorted_dups};
		 db.record_count = 3;
		 return fixture::encode(db);
	 },
	 VESK_DUPS_UNSORTED, DupCheck::require,
	 "page 1 at byte 526: entry 2's value sorts before that of the duplicate before it"},
	{"data_checksum_v2",
	 [] {
		 return fixture::edited(fixture::encode(fixture::make(2, PS, fixture::records(40))),
			       [](Image &i) { i[PAGE1 + 20] ^= 1; });
	 },
	 VESK_CORRUPT, DupCheck::ignore,
	 "page 1 at byte 520: its checksum is wrong"},
};

struct BadPages : testing::TestWithParam<Case> {};

TEST_P(BadPages, GiveTheirCodeAndWhere)
{
	const Case &c = GetParam();
	const Scan s = scan(c.make(), c.dups);
	EXPECT_EQ(s.code, c.code) << vesk_strerror(s.code);
	EXPECT_EQ(s.why, c.why);
}

INSTANTIATE_TEST_SUITE_P(Shapes, BadPages, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.name; });

// Every record passes on in order, and only once it has passed.
TEST(GoodPages, EmitEveryRecordInOrder)
{
	const auto recs = fixture::records(300, 4, 20);
	const Scan s = scan(fixture::encode(fixture::make(1, PS, recs)), DupCheck::require, 3);
	EXPECT_EQ(s.code, 0);
	EXPECT_EQ(s.emitted, recs);
	EXPECT_TRUE(s.dups_sorted);
}

// Only the very last two records out of order: the check runs to the end.
TEST(Duplicates, LastPairOutOfOrderIsFound)
{
	auto recs = fixture::records(401, 4, 12, 9);
	ASSERT_EQ(recs[400].key, recs[399].key);
	std::swap(recs[400].value, recs[399].value);
	const Image image = fixture::encode(fixture::make(1, 1024, recs));
	EXPECT_EQ(scan(image, DupCheck::require).code, VESK_DUPS_UNSORTED);
	const Scan noted = scan(image, DupCheck::note);
	EXPECT_EQ(noted.code, 0);
	EXPECT_FALSE(noted.dups_sorted);
}

// A run of duplicates that straddles two reads of the buffer: the record
// before has been overwritten when the next one is checked.
TEST(Duplicates, OrderIsCheckedAcrossBufferRefills)
{
	constexpr std::uint32_t ps = 65536; // 16 pages a read
	for (const char *last_value : {"b", "0"}) {
		Db db;
		db.page_size = ps;
		for (int i = 1; i <= 16; i++)
			db.pages.push_back({{"k" + std::to_string(10 + i), "a" + std::string(30000, 'v')}});
		db.pages.push_back({{"k26", last_value}});
		for (int i = 1; i <= 14; i++)
			db.pages.push_back({{"k" + std::to_string(30 + i), "a"}});
		// Lands where the record before k26 was in the first read.
		db.pages.push_back({{"k99", "\x01" + std::string(30000, 'v')}});
		EXPECT_EQ(scan(fixture::encode(db), DupCheck::require, 16).code,
			  *last_value == 'b' ? 0 : VESK_DUPS_UNSORTED)
			<< last_value;
	}
}

// The key a page's first record is checked against is the last of the page
// before, whatever the buffer held since.
TEST(Keys, OrderIsCheckedAcrossBufferRefills)
{
	for (std::size_t pages : {1u, 2u, 5u}) {
		auto image = v1_pages({{{"b", "1"}}, {{"c", "1"}}, {{"a", "1"}}, {{"d", "1"}}});
		EXPECT_EQ(scan(image, DupCheck::ignore, pages).code, VESK_CORRUPT) << pages;
	}
}

// A file past 4 GiB, its pages made as they are read: every offset is
// 64 bits, and a size cut to 32 would end the scan long before the page
// that holds the one record.
TEST(LargeFile, IsScannedToItsLastPage)
{
	constexpr std::uint32_t ps = 65536;
	constexpr std::uint32_t pages = (std::uint64_t(4) << 30) / ps + 2;
	const Image last = fixture::encode_pages(1, ps, {{}, {{"k", "v"}}});
	vesk::Meta meta;
	meta.version = 1;
	meta.page_size = ps;
	meta.page_count = pages;
	meta.record_count = 1;
	std::vector<std::uint8_t> buf(16 * ps), key(ps), value(ps);
	vesk::PageChecker checker(1, ps, DupCheck::require, key, value);
	std::uint64_t read_to = 0;
	const auto read = [&](std::uint8_t *to, std::size_t len, std::uint64_t off, std::size_t &got) {
		const std::uint64_t size = std::uint64_t(pages) * ps;
		got = static_cast<std::size_t>(std::min<std::uint64_t>(len, size - off));
		std::memset(to, 0, got);
		// Each page says which it is; the last holds the record.
		for (std::uint64_t at = off; at < off + got; at += ps) {
			const auto index = static_cast<std::uint32_t>(at / ps);
			std::uint8_t *page = to + (at - off);
			if (index == pages - 1)
				std::memcpy(page, last.data() + 2 * ps, ps);
			for (int i = 0; i < 4; i++)
				page[i] = static_cast<std::uint8_t>(index >> 8 * i);
		}
		read_to = off + got;
		return 0;
	};
	std::vector<Record> emitted;
	std::string why;
	const Emit emit = [&](const std::uint8_t *, std::size_t) {
		emitted.push_back({});
		return 0;
	};
	const int code = vesk::scan_data_pages(read, meta, buf, checker, emit, why);
	EXPECT_EQ(code, 0) << why;
	EXPECT_EQ(emitted.size(), 1u);
	EXPECT_EQ(read_to, std::uint64_t(pages) * ps);
}

} // namespace
