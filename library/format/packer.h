// Writes records into format 3 data pages, each filled with as many whole
// records as fit, through one fixed buffer.
#ifndef VESK_FORMAT_PACKER_H
#define VESK_FORMAT_PACKER_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

// Where the packed pages go: whole pages, to be written at off of the file.
class PageSink {
public:
	virtual int write(std::span<const std::uint8_t> pages, std::uint64_t off) = 0;

protected:
	~PageSink() = default;
};

class PagePacker {
public:
	// Pages go to sink from the second page of the file on; buf holds a
	// whole number of pages.
	PagePacker(PageSink &sink, std::uint32_t page_size, std::span<std::uint8_t> buf);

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

	PageSink &sink_;
	std::uint32_t page_size_;
	std::span<std::uint8_t> buf_;
	std::size_t filled_ = 0; // bytes of finished pages in buf_
	std::size_t used_ = 0;	 // entry bytes of the page being filled
	std::uint16_t entries_ = 0;
	std::uint32_t next_number_ = 1;
	std::uint64_t offset_; // where buf_ goes in the file
};

} // namespace vesk

#endif
