// Writes the fuzz target's seed corpus: small valid files of every format
// and files one defect away from valid, each named after what it is.  The
// same bytes every time, so a regeneration leaves the committed corpus as
// it is.
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "fixture.h"

namespace {

using Image = std::vector<std::uint8_t>;

Image file(std::uint32_t version, std::uint32_t page_size, std::vector<fixture::Record> records,
	   std::uint32_t flags = 0)
{
	return fixture::encode(fixture::make(version, page_size, records, flags));
}

std::vector<fixture::Record> few(std::size_t n, std::size_t dup_every = 0)
{
	// The last two arguments are fixed, so equal n and dup_every ask for equal records: v1 and v2
	// are the same ten records in two formats.
	return fixture::records(n, dup_every, 12, 5);
}

// The same image with an edit, resealed for formats 2 and 3 unless told not to.
Image edited(Image image, const std::function<void(Image &)> &edit, bool reseal = true)
{
	// The image came in by value, so v1 and v2 stay intact for the entries that follow. Resealing
	// after the edit keeps a checksum mismatch from hiding the intended defect; the two checksum
	// entries pass false because the mismatch is their defect.
	edit(image);
	if (reseal)
		fixture::seal(image);
	return image;
}

std::vector<std::pair<std::string, Image>> corpus()
{
	auto unsorted = few(30, 3);
	// Only the values trade places. The keys stay in order, so the file still belongs with the
	// valid ones.
	std::swap(unsorted[0].value, unsorted[1].value);
	auto out_of_order = few(10);
	// Whole records trade places here, keys included, which breaks the key order but leaves the
	// record count right.
	std::swap(out_of_order[2], out_of_order[7]);
	fixture::Db gap = fixture::make(1, 512, few(10));
	// begin() + 1 needs at least one page in place, which the ten records supply.
	gap.pages.insert(gap.pages.begin() + 1, fixture::Page{});
	fixture::Db meta_only = fixture::make(1, 512, {});

	const Image v1 = file(1, 512, few(10));
	const Image v2 = file(2, 512, few(10));
	const std::string magic = "VESK";
	// Offsets written as 512 + n fall in the second page of a 512-byte-page image; the bare ones
	// fall in the first. The record count entry claims 11 where ten were stored, and the truncated
	// one loses 100 bytes, so its length is no longer a multiple of 512.
	return {
		// Valid.
		{"valid-f1-512", v1},
		{"valid-f1-1024-dups-sorted", file(1, 1024, few(30, 3))},
		{"valid-f1-1024-dups-unsorted", file(1, 1024, unsorted)},
		{"valid-f1-empty-page", fixture::encode(gap)},
		{"valid-f1-meta-only", fixture::encode(meta_only)},
		{"valid-f2-512", v2},
		{"valid-f2-1024-dups-sorted", file(2, 1024, few(30, 3), fixture::FLAG_DUPS_SORTED)},
		{"valid-f3-512", file(3, 512, few(10))},
		{"valid-f3-1024-dups-sorted", file(3, 1024, few(30, 3), fixture::FLAG_DUPS_SORTED)},
		// One defect each.
		{"near-f1-record-count", edited(v1, [](Image &i) { fixture::poke64(i, 16, 11); })},
		{"near-f1-key-order", file(1, 512, out_of_order)},
		{"near-f1-used", edited(v1, [](Image &i) { fixture::poke16(i, 512 + 6, 600); })},
		{"near-f1-entry-count", edited(v1, [](Image &i) { fixture::poke16(i, 512 + 4, 99); })},
		{"near-f1-key-length", edited(v1, [](Image &i) { fixture::poke16(i, 512 + 8, 0x7fff); })},
		{"near-f1-empty-key", edited(v1, [](Image &i) { fixture::poke16(i, 512 + 8, 0); })},
		{"near-f1-page-number", edited(v1, [](Image &i) { fixture::poke32(i, 512, 7); })},
		{"near-f1-truncated", Image(v1.begin(), v1.end() - 100)},
		{"near-f1-page-count", edited(v1, [](Image &i) { fixture::poke32(i, 12, 9); })},
		{"near-f1-page-size", edited(v1, [](Image &i) { fixture::poke32(i, 8, 1000); })},
		{"near-f1-version-0", edited(v1, [](Image &i) { fixture::poke32(i, 4, 0); })},
		{"near-f2-meta-checksum", edited(v2, [](Image &i) { i[40] ^= 1; }, false)},
		{"near-f2-data-checksum", edited(v2, [](Image &i) { i[512 + 20] ^= 1; }, false)},
		{"near-f2-flags", edited(v2, [](Image &i) { fixture::poke32(i, 24, 0x4); })},
		{"near-f4", edited(v2, [](Image &i) { fixture::poke32(i, 4, 4); })},
		{"near-magic-only", Image(magic.begin(), magic.end())},
		{"near-short", Image(v1.begin(), v1.begin() + 7)},
		{"near-empty", Image()},
		{"near-not-a-database", Image(v1.begin() + 1, v1.end())},
	};
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 2) {
		std::fputs("usage: vesk_make_corpus directory\n", stderr);
		return 1;
	}
	// Files of the same name are written again; files under other names in the directory are not
	// removed.
	for (const auto &[name, bytes] : corpus())
		support::write_file(std::string(argv[1]) + "/" + name, bytes);
	return 0;
}
