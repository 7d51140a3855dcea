// Writes records into format 3 data pages, each filled with as many whole
// records as fit, through one fixed buffer.
#ifndef VESK_PACKER_H
#define VESK_PACKER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "space.h"
#include "writeback.h"

namespace vesk {

class PagePacker {
public:
	// Pages go to fd from the second page on, each write within space
	// reserved first; buf holds a whole number of pages.
	PagePacker(int fd, std::uint32_t page_size, std::span<std::uint8_t> buf, Space &space);

	// entry: its length fields, key and value, len bytes in all (at most
	// page_size - 12).
	int add(const std::uint8_t *entry, std::size_t len);
	// Writes the last page and whatever is still buffered.
	int finish();
	// Pages written, the meta page included.
	std::uint32_t page_count() const { return next_number_; }

private:
	int end_page();
	// Writes the finished pages in buf_ and empties it.
	int flush();

	int fd_;
	std::uint32_t page_size_;
	std::span<std::uint8_t> buf_;
	std::size_t filled_ = 0; // bytes of finished pages in buf_
	std::size_t used_ = 0;	 // entry bytes of the page being filled
	std::uint16_t entries_ = 0;
	std::uint32_t next_number_ = 1;
	off_t offset_;		 // where buf_ goes in the file
	Space &space_;
	Writeback writeback_;
};

} // namespace vesk

#endif
