// Records packed into format 3 data pages: each page takes as many whole
// records as fit after its 12-byte header, and what comes out is what the
// independent decoder reads back.
#include <gtest/gtest.h>

#include <algorithm>

#include "fixture.h"
#include "format/meta.h"
#include "format/packer.h"

namespace {

using fixture::Record;
using Image = std::vector<std::uint8_t>;

// Takes the pages into an image whose first page is left for the meta page;
// optionally fails the k-th write.
struct Memory final : vesk::PageSink {
	Image image;
	int writes = 0, fail_at = 0;

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		if (++writes == fail_at)
			return EIO;
		if (image.size() < off + pages.size())
			image.resize(off + pages.size());
		std::copy(pages.begin(), pages.end(), image.begin() + std::ptrdiff_t(off));
		return 0;
	}
};

std::vector<std::uint8_t> entry(const Record &r)
{
	std::vector<std::uint8_t> e = {std::uint8_t(r.key.size()), std::uint8_t(r.key.size() >> 8),
				       std::uint8_t(r.value.size()),
				       std::uint8_t(r.value.size() >> 8)};
	e.insert(e.end(), r.key.begin(), r.key.end());
	e.insert(e.end(), r.value.begin(), r.value.end());
	return e;
}

struct Packed {
	int code = 0;
	std::uint32_t pages = 0;
	int writes = 0;
	fixture::Db db;
	std::string why; // the decoder's complaint, if any
};

// Packs recs through a buffer of buffer_pages pages and seals the result
// with a meta page, as the rewrite does.
Packed pack(const std::vector<Record> &recs, std::uint32_t page_size, std::size_t buffer_pages,
	    int fail_at = 0)
{
	Memory sink;
	sink.fail_at = fail_at;
	std::vector<std::uint8_t> buf(buffer_pages * page_size);
	vesk::PagePacker packer(sink, page_size, buf);
	Packed out;
	for (const Record &r : recs) {
		const auto e = entry(r);
		if ((out.code = packer.add(e.data(), e.size())))
			return out;
	}
	if ((out.code = packer.finish()))
		return out;
	out.pages = packer.page_count();
	out.writes = sink.writes;
	sink.image.resize(std::size_t(out.pages) * page_size);
	vesk::Meta meta;
	meta.version = 3;
	meta.page_size = page_size;
	meta.page_count = out.pages;
	meta.record_count = recs.size();
	std::fill(meta.file_id, meta.file_id + sizeof meta.file_id, 1);
	vesk::write_current_meta(meta, sink.image.data());
	out.why = fixture::decode(sink.image, out.db);
	return out;
}

// Six 84-byte entries fill a 512-byte format 1 page exactly; the longer
// header of format 3 pushes the sixth onto a page of its own.
TEST(Packing, IsGreedyAcrossTheLargerHeader)
{
	std::vector<Record> recs;
	for (char c = 'a'; c < 'g'; c++)
		recs.push_back({std::string(4, c), std::string(76, c)});
	const Packed p = pack(recs, 512, 4);
	ASSERT_EQ(p.why, "");
	ASSERT_EQ(p.db.pages.size(), 2u);
	EXPECT_EQ(p.db.pages[0], fixture::Page(recs.begin(), recs.begin() + 5));
	EXPECT_EQ(p.db.pages[1], fixture::Page(recs.begin() + 5, recs.end()));
	EXPECT_EQ(p.pages, 3u);
}

// Entries that fill a page to its last byte stay on it.
TEST(Packing, EntryThatFillsThePageExactlyStaysOnIt)
{
	const std::vector<Record> recs = {{"a", std::string(512 - 12 - 4 - 1, 'x')}, {"b", "y"}};
	const Packed p = pack(recs, 512, 4);
	ASSERT_EQ(p.why, "");
	ASSERT_EQ(p.db.pages.size(), 2u);
	EXPECT_EQ(p.db.pages[0], fixture::Page{recs[0]});
}

// Whatever the buffer's size, the pages are the fixture's own greedy
// packing, and the buffer is written each time it fills.
TEST(Packing, MatchesTheGreedyLayoutThroughAnyBuffer)
{
	const auto recs = fixture::records(2000, 5, 30);
	for (std::size_t buffer_pages : {1u, 2u, 7u, 256u}) {
		const Packed p = pack(recs, 1024, buffer_pages);
		ASSERT_EQ(p.why, "") << buffer_pages;
		EXPECT_EQ(p.db.pages, fixture::pack(recs, 1024, 3)) << buffer_pages;
		const std::size_t data_pages = p.pages - 1;
		EXPECT_EQ(std::size_t(p.writes), (data_pages + buffer_pages - 1) / buffer_pages)
			<< buffer_pages;
	}
}

TEST(Packing, NoRecordsNoPages)
{
	const Packed p = pack({}, 512, 4);
	EXPECT_EQ(p.code, 0);
	EXPECT_EQ(p.pages, 1u);
	EXPECT_EQ(p.writes, 0);
}

// A failed write is the packer's failure, whether it comes from a full
// buffer or from the last pages, and whether the last page fills the
// buffer (a buffer of one page) or leaves it part empty.
TEST(Packing, FailedWriteIsItsCode)
{
	const auto recs = fixture::records(500, 0, 40);
	for (std::size_t buffer_pages : {4u, 1u}) {
		const int writes = pack(recs, 512, buffer_pages).writes;
		ASSERT_GT(writes, 1);
		for (int k : {1, writes}) {
			const Packed p = pack(recs, 512, buffer_pages, k);
			EXPECT_EQ(p.code, EIO) << k << " of " << writes << " writes, a buffer of "
					       << buffer_pages << " pages";
		}
	}
}

} // namespace
