// Reads every data page of a file in order through one buffer and checks it.
#ifndef VESK_SCAN_H
#define VESK_SCAN_H

#include <algorithm>
#include <cstdint>
#include <span>

#include "format.h"
#include "page_check.h"
#include "sys.h"
#include "vesk.h"

namespace vesk {

// emit(entry, length) gets each record once it has passed; the record count
// is compared once every page has been read.
template <class Emit>
int scan_data_pages(int fd, const Meta &meta, std::span<std::uint8_t> buf,
		    PageChecker &checker, Emit &&emit)
{
	const std::uint32_t ps = meta.page_size;
	const std::uint64_t size = static_cast<std::uint64_t>(meta.page_count) * ps;
	std::uint32_t index = 1;
	for (std::uint64_t off = ps; off < size;) {
		std::size_t want = static_cast<std::size_t>(
			std::min<std::uint64_t>(buf.size(), size - off));
		std::size_t got;
		if (int code = sys::pread_full(fd, buf.data(), want,
					       static_cast<off_t>(off), got))
			return code;
		if (got < want)
			return VESK_CORRUPT; // it shrank under us
		for (std::size_t p = 0; p < want; p += ps, index++) {
			if (int code = checker.check(buf.data() + p, index, emit))
				return code;
		}
		off += want;
		// The next read overwrites the last record, which the next
		// page's first is checked against.
		if (off < size)
			checker.save_last();
	}
	return checker.records() == meta.record_count ? 0 : VESK_CORRUPT;
}

} // namespace vesk

#endif
