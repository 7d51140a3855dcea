#include "format/packer.h"

#include <cerrno>
#include <cstring>

#include "format/crc.h"
#include "format/endian.h"
#include "format/layout.h"

namespace vesk {

constexpr std::size_t HEADER = page_header(CURRENT_VERSION);

PagePacker::PagePacker(PageSink &sink, std::uint32_t page_size, std::span<std::uint8_t> buf)
	: sink_(sink), page_size_(page_size), buf_(buf), offset_(page_size)
{
}

int PagePacker::add(const std::uint8_t *entry, std::size_t len)
{
	// With 512-byte pages and 450 bytes used, a 60-byte entry makes 522, so the page is closed and
	// the entry starts the next one.
	if (HEADER + used_ + len > page_size_) {
		if (int code = end_page())
			return code;
	}
	std::memcpy(buf_.data() + filled_ + HEADER + used_, entry, len);
	used_ += len;
	entries_++;
	return 0;
}

int PagePacker::end_page()
{
	// untested: it needs 2^32 pages, a file of 2 TiB at the least
	if (next_number_ == UINT32_MAX)
		return EFBIG; // its page number would not fit
	std::uint8_t *page = buf_.data() + filled_;
	// The buffer is reused, so old bytes must be cleared before the checksum covers them.
	std::memset(page + HEADER + used_, 0, page_size_ - HEADER - used_);
	put32(page + page_at::NUMBER, next_number_++);
	put16(page + page_at::ENTRY_COUNT, entries_);
	put16(page + page_at::USED, static_cast<std::uint16_t>(used_));
	put32(page + page_at::CHECKSUM, page_crc(page, page_size_, page_at::CHECKSUM));
	filled_ += page_size_;
	used_ = 0;
	entries_ = 0;
	return filled_ < buf_.size() ? 0 : flush();
}

int PagePacker::flush()
{
	int code = sink_.write(buf_.first(filled_), offset_);
	offset_ += filled_;
	filled_ = 0;
	return code;
}

int PagePacker::finish()
{
	if (entries_ > 0) {
		if (int code = end_page())
			return code;
	}
	return filled_ == 0 ? 0 : flush();
}

} // namespace vesk
