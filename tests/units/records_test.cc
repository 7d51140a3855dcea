// The records of a file one at a time, as a leftover is told against the
// file it was left beside: whatever the file's bytes, the stream hands out
// only whole entries that lie in a page's used bytes, and where the pages
// cannot be read as entries it ends in VESK_CORRUPT, never in a clean end
// that would make two files look alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "fixture.h"
#include "format/meta.h"
#include "format/records.h"
#include "vesk.h"

namespace {

using fixture::Record;
using Image = std::vector<std::uint8_t>;

constexpr std::uint32_t PS = 512;
// Entries of 42 bytes: twelve fill a format 1 page's 504 bytes exactly.
constexpr std::size_t ENTRY = 42, PER_PAGE = 12, PAGES = 3;

std::vector<Record> recs()
{
	return fixture::records(PER_PAGE * PAGES, 0, ENTRY - 4 - 13);
}

std::size_t page(std::size_t n) { return n * PS; }

struct Streamed {
	std::vector<Record> entries;
	int code = 0; // how it ended: 0 at the end of the records
};

// Streams image as a file of the pages its meta page counts, through a page
// buffer of two pages whose second holds beyond_the_page; the read at
// fail_at fails with EIO.
Streamed stream(const Image &image, Image beyond_the_page = {}, std::uint64_t fail_at = 0)
{
	vesk::Meta meta;
	std::string why;
	EXPECT_EQ(vesk::read_meta({image.data(), std::min<std::size_t>(image.size(), PS)},
				  fixture::peek32(image, 12) * std::uint64_t(PS), meta, why),
		  0)
		<< why;
	Image buf(2 * PS);
	std::copy(beyond_the_page.begin(), beyond_the_page.end(), buf.begin() + PS);
	vesk::RecordStream s(
		[&](std::uint8_t *to, std::size_t len, std::uint64_t off, std::size_t &got) {
			if (fail_at != 0 && off == fail_at)
				return EIO;
			got = off < image.size() ? std::min<std::size_t>(len, image.size() - off) : 0;
			std::memcpy(to, image.data() + off, got);
			return 0;
		},
		meta, {buf.data(), PS});
	Streamed out;
	for (int i = 0; i < 1000; i++) {
		std::span<const std::uint8_t> e;
		if ((out.code = s.next(e)) != 0 || e.empty())
			return out;
		const std::size_t key_len = e[0] | e[1] << 8;
		const char *p = reinterpret_cast<const char *>(e.data() + 4);
		out.entries.push_back(
			{std::string(p, key_len), std::string(p + key_len, e.size() - 4 - key_len)});
	}
	ADD_FAILURE() << "no end to the entries";
	return out;
}

Image v1() { return fixture::encode(fixture::make(1, PS, recs())); }

TEST(RecordStream, HandsOutEveryRecordInOrder)
{
	const auto all = recs();
	ASSERT_EQ(fixture::make(1, PS, all).pages.size(), PAGES);
	fixture::Db with_empty = fixture::make(1, PS, all);
	with_empty.pages.insert(with_empty.pages.begin() + 1, fixture::Page{});
	const struct {
		const char *name;
		Image image;
	} sound[] = {
		{"format1", v1()},
		{"format3", fixture::encode(fixture::make(3, PS, all))},
		{"an_empty_page_between", fixture::encode(with_empty)},
		{"no_data_pages", fixture::encode(fixture::make(1, PS, {}))},
	};
	for (const auto &c : sound) {
		SCOPED_TRACE(c.name);
		const Streamed s = stream(c.image);
		EXPECT_EQ(s.code, 0);
		EXPECT_EQ(s.entries, c.image.size() == PS ? std::vector<Record>{} : all);
	}
}

// Each way a file's pages fail to be entries, and how many of its records
// come before the stream says so.
TEST(RecordStream, EndsInCorruptWhereThePagesAreNoEntries)
{
	// A valid entry in the page buffer right after the page, where a page
	// that claimed more used bytes than it has would find it.
	const Image sound = v1();
	const Image next_entry(sound.begin() + std::ptrdiff_t(page(2) + 8),
			       sound.begin() + std::ptrdiff_t(page(2) + 8 + ENTRY));
	const struct {
		const char *name;
		std::function<void(Image &)> edit;
		std::size_t before; // records handed out first
		int code = VESK_CORRUPT;
		std::uint64_t fail_at = 0;
	} cases[] = {
		{"page_says_another_number", [](Image &i) { fixture::poke32(i, page(2), 7); }, PER_PAGE},
		// The last page's header is there, its entries are not: those of
		// the page before, still in the buffer, are not handed out again.
		{"file_ends_inside_a_page", [](Image &i) { i.resize(page(3) + 8); }, 2 * PER_PAGE},
		{"used_bytes_past_the_page",
		 [](Image &i) {
			 fixture::add16(i, page(1) + 4, 1);
			 fixture::add16(i, page(1) + 6, ENTRY);
		 },
		 0},
		{"entries_end_before_the_used_bytes", [](Image &i) { fixture::add16(i, page(1) + 4, -1); },
		 PER_PAGE - 1},
		{"an_entry_header_past_the_used_bytes",
		 [](Image &i) { fixture::add16(i, page(3) + 6, -int(ENTRY) + 2); }, 3 * PER_PAGE - 1},
		{"an_empty_key",
		 [](Image &i) {
			 fixture::poke16(i, page(2) + 8, 0);
			 fixture::add16(i, page(2) + 10, 13);
		 },
		 PER_PAGE},
		{"an_entry_past_the_used_bytes", [](Image &i) { fixture::add16(i, page(2) + 6, -1); },
		 2 * PER_PAGE - 1},
		{"a_page_that_cannot_be_read", [](Image &) {}, PER_PAGE, EIO, page(2)},
	};
	const auto all = recs();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const Streamed s = stream(fixture::edited(sound, c.edit), next_entry, c.fail_at);
		EXPECT_EQ(s.code, c.code);
		EXPECT_EQ(s.entries, std::vector<Record>(all.begin(), all.begin() + long(c.before)));
	}
}

} // namespace
