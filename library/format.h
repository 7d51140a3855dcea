// The database file format: constants, little-endian fields, the meta page.
// FORMAT.md describes every byte.
#ifndef VESK_FORMAT_H
#define VESK_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace vesk {

constexpr std::uint32_t MIN_PAGE_SIZE = 512;
constexpr std::uint32_t MAX_PAGE_SIZE = 65536;
constexpr std::uint32_t CURRENT_VERSION = 3;
constexpr std::uint32_t FLAG_DUPS_SORTED = 0x2;
constexpr std::uint32_t KNOWN_FLAGS = FLAG_DUPS_SORTED;

// Where each field of the meta page begins (FORMAT.md).
namespace meta_at {
constexpr std::size_t VERSION = 4;
constexpr std::size_t PAGE_SIZE = 8;
constexpr std::size_t PAGE_COUNT = 12;
constexpr std::size_t RECORD_COUNT = 16;
constexpr std::size_t FLAGS = 24;
constexpr std::size_t CHECKSUM = 28;
constexpr std::size_t FILE_ID = 32;
constexpr std::size_t WRITER = 48;
} // namespace meta_at
constexpr std::size_t FILE_ID_SIZE = 16;

// Where each field of a data page's header begins.
namespace page_at {
constexpr std::size_t NUMBER = 0;
constexpr std::size_t ENTRY_COUNT = 4;
constexpr std::size_t USED = 6;
constexpr std::size_t CHECKSUM = 8;
} // namespace page_at
constexpr std::size_t ENTRY_HEADER = 4;
// The longest entry any format allows: a format 3 page with one entry.
constexpr std::size_t max_entry(std::uint32_t page_size) { return page_size - 12; }
constexpr std::size_t page_header(std::uint32_t version) { return version == 1 ? 8 : 12; }

inline std::uint16_t get16(const std::uint8_t *p)
{
	return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get32(const std::uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get64(const std::uint8_t *p)
{
	return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}
inline void put16(std::uint8_t *p, std::uint16_t v)
{
	p[0] = static_cast<std::uint8_t>(v);
	p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t *p, std::uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<std::uint8_t>(v >> 8 * i);
}
inline void put64(std::uint8_t *p, std::uint64_t v)
{
	put32(p, static_cast<std::uint32_t>(v));
	put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

struct Meta {
	std::uint32_t version = 0;
	std::uint32_t page_size = 0;
	std::uint32_t page_count = 0;
	std::uint64_t record_count = 0;
	std::uint32_t flags = 0; // formats 2 and 3
	std::uint8_t file_id[FILE_ID_SIZE] = {}; // format 3
};

// All zero is not a file id.
inline bool valid_file_id(const Meta &m)
{
	for (std::uint8_t b : m.file_id)
		if (b != 0)
			return true;
	return false;
}

// Checks the meta page the way every reader must, in the order that decides
// which code a bad file gets.  head holds the file's first bytes (at least
// min(file_size, MAX_PAGE_SIZE) of them, unless the file shrank meanwhile).
int read_meta(std::span<const std::uint8_t> head, std::uint64_t file_size, Meta &out);

// Writes the whole format 3 meta page for m into page (m.page_size bytes).
void write_meta_v3(const Meta &m, std::uint8_t *page);

} // namespace vesk

#endif
