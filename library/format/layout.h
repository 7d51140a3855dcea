// Where everything lies in a database file; FORMAT.md describes every byte.
#ifndef VESK_FORMAT_LAYOUT_H
#define VESK_FORMAT_LAYOUT_H

#include <cstddef>
#include <cstdint>

#include "vesk.h"

namespace vesk {

constexpr std::uint32_t MIN_PAGE_SIZE = 512;
constexpr std::uint32_t MAX_PAGE_SIZE = 65536;
constexpr std::uint32_t CURRENT_VERSION = VESK_CURRENT_FORMAT;
constexpr std::uint32_t FLAG_DUPS_SORTED = 0x2;
constexpr std::uint32_t KNOWN_FLAGS = FLAG_DUPS_SORTED;

// Where each field of the meta page begins.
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
// What each format holds beyond the first's: a flag word and a checksum of
// every page from format 2 on, the file's id and writer from format 3 on.
constexpr bool has_checksums(std::uint32_t version) { return version >= 2; }
constexpr bool has_file_id(std::uint32_t version) { return version >= 3; }
constexpr std::size_t page_header(std::uint32_t version) { return has_checksums(version) ? 12 : 8; }

} // namespace vesk

#endif
