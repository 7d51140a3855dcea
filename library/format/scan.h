// Reads every data page of a file in order through one buffer and checks it.
#ifndef VESK_FORMAT_SCAN_H
#define VESK_FORMAT_SCAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "format/meta.h"
#include "format/page_check.h"
#include "vesk.h"

namespace vesk {

// read(buf, len, off, got) gives up to len bytes of the file at off, fewer
// only at its end, and returns a code; emit(entry, length) gets each record
// once it has passed.  The record count is compared once every page has
// been read.  detail says where a violation is, and which rule it broke.
template <class Read, class Emit>
int scan_data_pages(Read &&read, const Meta &meta, std::span<std::uint8_t> buf,
		    PageChecker &checker, Emit &&emit, std::string &detail)
{
	const std::uint32_t ps = meta.page_size;
	const std::uint64_t size = static_cast<std::uint64_t>(meta.page_count) * ps;
	std::uint32_t index = 1;
	for (std::uint64_t off = ps; off < size;) {
		std::size_t want = static_cast<std::size_t>(
			std::min<std::uint64_t>(buf.size(), size - off));
		std::size_t got;
		if (int code = read(buf.data(), want, off, got))
			return code;
		if (got < want) {
			detail = "the file shrank while it was read";
			return VESK_CORRUPT;
		}
		for (std::size_t p = 0; p < want; p += ps, index++) {
			if (int code = checker.check(buf.data() + p, index, emit)) {
				if (!checker.detail().empty())
					detail = checker.detail();
				return code;
			}
		}
		off += want;
		// The next read overwrites the last record, which the next
		// page's first is checked against.
		if (off < size)
			checker.save_last();
	}
	if (checker.records() == meta.record_count)
		return 0;
	detail = "the meta page counts " + std::to_string(meta.record_count) +
	      " records, the pages hold " + std::to_string(checker.records());
	return VESK_CORRUPT;
}

} // namespace vesk

#endif
