// The meta page: read and checked as every reader must, and written anew.
#ifndef VESK_FORMAT_META_H
#define VESK_FORMAT_META_H

#include <cstdint>
#include <span>
#include <string>

#include "format/layout.h"

namespace vesk {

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
// which code a bad file gets, and says in detail which rule it broke.  head
// holds the file's first bytes (at least min(file_size, MAX_PAGE_SIZE) of
// them, unless the file shrank meanwhile).
int read_meta(std::span<const std::uint8_t> head, std::uint64_t file_size, Meta &out,
	      std::string &detail);

// Writes the whole meta page of the current format for m into page
// (m.page_size bytes).
void write_current_meta(const Meta &m, std::uint8_t *page);

} // namespace vesk

#endif
