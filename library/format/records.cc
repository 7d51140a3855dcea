/*
 * Walks the data pages in order with one page in memory. The entry returned is a view into page_,
 * so it holds only until a later call loads another page.
 */
#include "format/records.h"

#include "format/endian.h"
#include "format/layout.h"
#include "vesk.h"

namespace vesk {

int RecordStream::load_page()
{
	const std::uint32_t ps = meta_.page_size;
	std::size_t got;
	if (int code = read_(page_.data(), ps, std::uint64_t(index_) * ps, got))
		return code;
	const std::size_t header = page_header(meta_.version);
	const std::size_t used = get16(page_.data() + page_at::USED);
	if (got < ps || get32(page_.data() + page_at::NUMBER) != index_ || header + used > ps)
		return VESK_CORRUPT;
	at_ = page_.data() + header;
	end_ = at_ + used;
	left_ = get16(page_.data() + page_at::ENTRY_COUNT);
	return 0;
}

int RecordStream::next(std::span<const std::uint8_t> &entry)
{
	// A loop, so that pages without entries are passed over. index_ starts at 0 with nothing left,
	// so the first call loads page 1 and skips the meta page.
	while (left_ == 0) {
		// The counted entries must end exactly where the used bytes do.
		if (at_ != end_)
			return VESK_CORRUPT;
		if (index_ + 1 >= meta_.page_count) {
			entry = {};
			return 0;
		}
		index_++;
		if (int code = load_page())
			return code;
	}
	if (end_ - at_ < static_cast<std::ptrdiff_t>(ENTRY_HEADER))
		return VESK_CORRUPT;
	const std::size_t key = get16(at_), len = ENTRY_HEADER + key + get16(at_ + 2);
	if (key == 0 || len > static_cast<std::size_t>(end_ - at_))
		return VESK_CORRUPT;
	entry = {at_, len};
	at_ += len;
	left_--;
	return 0;
}

} // namespace vesk
