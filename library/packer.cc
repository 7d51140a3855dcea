#include "packer.h"

#include <cerrno>
#include <cstring>

#include "crc.h"
#include "format.h"
#include "sys.h"

namespace vesk {

constexpr std::size_t HEADER = page_header(CURRENT_VERSION);

PagePacker::PagePacker(int fd, std::uint32_t page_size, std::span<std::uint8_t> buf,
		       Space &space)
	: fd_(fd), page_size_(page_size), buf_(buf), offset_(page_size), space_(space),
	  writeback_(fd)
{
}

int PagePacker::add(const std::uint8_t *entry, std::size_t len)
{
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
	if (next_number_ == UINT32_MAX)
		return EFBIG; // its page number would not fit
	std::uint8_t *page = buf_.data() + filled_;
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
	const off_t end = offset_ + static_cast<off_t>(filled_);
	// Past what was reserved (the pages grew with the header), a little more
	// than needed, so as to ask now and then rather than at every write.
	if (int code = space_.cover(end, end / 8))
		return code;
	int code = sys::pwrite_full(fd_, buf_.data(), filled_, offset_);
	offset_ += static_cast<off_t>(filled_);
	filled_ = 0;
	if (code == 0)
		writeback_.written(offset_);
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
