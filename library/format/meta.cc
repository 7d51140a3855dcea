/*
 * Turns a file's first page into a Meta, and a Meta back into a page. Reading works outwards from
 * the magic: each test establishes that the bytes the next ones need are present and plausible,
 * and the first failure fixes both the code and the detail text. Writing fills a whole page in the
 * current format, whatever version the Meta names.
 */
#include "format/meta.h"

#include <cstdio>
#include <cstring>

#include "format/crc.h"
#include "format/endian.h"
#include "vesk.h"

namespace vesk {

static bool valid_page_size(std::uint32_t size)
{
	// size & (size - 1) clears the lowest set bit, leaving 0 for a power of two: 4096 & 4095 is 0,
	// but 1536 & 1535 is 1024. Zero would pass that test too; the lower bound excludes it.
	return size >= MIN_PAGE_SIZE && size <= MAX_PAGE_SIZE && (size & (size - 1)) == 0;
}

int read_meta(std::span<const std::uint8_t> head, std::uint64_t file_size, Meta &out,
	      std::string &detail)
{
	const auto size = std::to_string(file_size);
	if (head.size() < 4 || std::memcmp(head.data(), "VESK", 4) != 0) {
		detail = "the file does not begin with \"VESK\"";
		return VESK_NOT_DATABASE;
	}
	if (head.size() < 8) {
		detail = "meta page: the file ends after its " + size + " bytes";
		return VESK_CORRUPT;
	}
	const std::uint8_t *p = head.data();
	std::uint32_t version = get32(p + meta_at::VERSION);
	// Judged before any later field is looked at, so a file of a newer format gets this code even
	// if it is cut short after 8 bytes.
	if (version > CURRENT_VERSION) {
		detail = "format " + std::to_string(version) + "; this library reads formats 1 to " +
		      std::to_string(CURRENT_VERSION);
		return VESK_NEWER_FORMAT;
	}
	if (version == 0) {
		detail = "meta page: format 0";
		return VESK_CORRUPT;
	}
	if (head.size() < meta_at::RECORD_COUNT) {
		detail = "meta page: the file ends after its " + size + " bytes";
		return VESK_CORRUPT;
	}
	std::uint32_t page_size = get32(p + meta_at::PAGE_SIZE);
	const auto page = std::to_string(page_size);
	if (!valid_page_size(page_size)) {
		detail = "meta page: page size " + page + " is no power of two from 512 to 65536";
		return VESK_CORRUPT;
	}
	// The page size is at least 512 by now, so the division is defined, and once head holds a
	// whole page every remaining field lies within it.
	if (head.size() < page_size || file_size % page_size != 0) {
		detail = "meta page: the file's " + size + " bytes are no whole number of " + page +
		      "-byte pages";
		return VESK_CORRUPT;
	}
	std::uint32_t page_count = get32(p + meta_at::PAGE_COUNT);
	if (page_count < 1 || page_count != file_size / page_size) {
		detail = "meta page: it counts " + std::to_string(page_count) + " pages, the file holds " +
		      std::to_string(file_size / page_size);
		return VESK_CORRUPT;
	}
	if (has_checksums(version) &&
	    get32(p + meta_at::CHECKSUM) != page_crc(p, page_size, meta_at::CHECKSUM)) {
		detail = "meta page: its checksum is wrong";
		return VESK_CORRUPT;
	}
	// Format 3 has no place for other flags.
	if (has_checksums(version) && (get32(p + meta_at::FLAGS) & ~KNOWN_FLAGS) != 0) {
		char flags[16];
		std::snprintf(flags, sizeof flags, "0x%x", get32(p + meta_at::FLAGS) & ~KNOWN_FLAGS);
		detail = std::string("meta page: unknown flags ") + flags;
		return VESK_CORRUPT;
	}

	// Earlier failures leave out as it was; only an all-zero file id is refused after out has been
	// filled.
	out = Meta{};
	out.version = version;
	out.page_size = page_size;
	out.page_count = page_count;
	out.record_count = get64(p + meta_at::RECORD_COUNT);
	if (has_checksums(version))
		out.flags = get32(p + meta_at::FLAGS);
	if (has_file_id(version)) {
		std::memcpy(out.file_id, p + meta_at::FILE_ID, FILE_ID_SIZE);
		if (!valid_file_id(out)) {
			detail = "meta page: its file id is all zero";
			return VESK_CORRUPT;
		}
	}
	return 0;
}

void write_current_meta(const Meta &m, std::uint8_t *page)
{
	std::memset(page, 0, m.page_size);
	std::memcpy(page, "VESK", 4);
	put32(page + meta_at::VERSION, CURRENT_VERSION);
	put32(page + meta_at::PAGE_SIZE, m.page_size);
	put32(page + meta_at::PAGE_COUNT, m.page_count);
	put64(page + meta_at::RECORD_COUNT, m.record_count);
	put32(page + meta_at::FLAGS, m.flags);
	std::memcpy(page + meta_at::FILE_ID, m.file_id, FILE_ID_SIZE);
	page[meta_at::WRITER] = VESK_VERSION_MAJOR;
	page[meta_at::WRITER + 1] = VESK_VERSION_MINOR;
	put16(page + meta_at::WRITER + 2, VESK_VERSION_PATCH);
	// Last, because the checksum covers every other byte of the page.
	put32(page + meta_at::CHECKSUM, page_crc(page, m.page_size, meta_at::CHECKSUM));
}

} // namespace vesk
