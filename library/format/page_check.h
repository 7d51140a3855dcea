// The checks of a data page and of record order, shared by the format 1
// rewrite and the full read-only check.
#ifndef VESK_FORMAT_PAGE_CHECK_H
#define VESK_FORMAT_PAGE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "format/crc.h"
#include "format/endian.h"
#include "format/layout.h"
#include "vesk.h"

namespace vesk {

// What the order of duplicate records means to a check: nothing, a rule
// (VESK_DUPS_UNSORTED when broken), or something to find out.
enum class DupCheck { ignore, require, note };

class PageChecker {
public:
	// key and value hold the last record of the page before (each at least
	// page_size bytes).
	PageChecker(std::uint32_t version, std::uint32_t page_size, DupCheck dups,
		    std::span<std::uint8_t> key, std::span<std::uint8_t> value)
		: version_(version), page_size_(page_size), dups_(dups),
		  saved_key_(key.data()), saved_value_(value.data())
	{
	}

	// Checks data page index: header first, then each entry in turn, handed
	// to emit(entry, length) once it has passed.  Returns the first
	// violation's code, or what emit returned when nonzero.
	template <class Emit>
	int check(const std::uint8_t *page, std::uint32_t index, Emit &&emit);

	std::uint64_t records() const { return records_; }
	// With DupCheck::note: were the duplicates checked so far in sorted order?
	bool dups_sorted() const { return dups_sorted_; }

	// Moves the last record checked to storage of our own; to be called
	// before the pages checked so far are overwritten.
	void save_last();

private:
	int check_order(const std::uint8_t *key, std::size_t key_len,
			const std::uint8_t *value, std::size_t value_len);

	std::uint32_t version_, page_size_;
	DupCheck dups_;
	bool dups_sorted_ = true;
	std::uint8_t *saved_key_, *saved_value_;
	// The previous record, none before the first: in the page being
	// checked, or saved.
	const std::uint8_t *prev_key_ = nullptr, *prev_value_ = nullptr;
	std::size_t prev_key_len_ = 0, prev_value_len_ = 0;
	std::uint64_t records_ = 0;
};

template <class Emit>
int PageChecker::check(const std::uint8_t *page, std::uint32_t index, Emit &&emit)
{
	std::size_t header = page_header(version_);
	std::uint16_t count = get16(page + page_at::ENTRY_COUNT);
	std::size_t used = get16(page + page_at::USED);
	if (get32(page + page_at::NUMBER) != index || header + used > page_size_)
		return VESK_CORRUPT;
	if (version_ >= 2 &&
	    get32(page + page_at::CHECKSUM) != page_crc(page, page_size_, page_at::CHECKSUM))
		return VESK_CORRUPT;

	const std::uint8_t *p = page + header;
	const std::uint8_t *end = p + used;
	for (std::uint16_t i = 0; i < count; i++) {
		if (end - p < static_cast<std::ptrdiff_t>(ENTRY_HEADER))
			return VESK_CORRUPT;
		std::size_t key_len = get16(p), value_len = get16(p + 2);
		std::size_t len = ENTRY_HEADER + key_len + value_len;
		if (key_len == 0 || len > max_entry(page_size_) ||
		    len > static_cast<std::size_t>(end - p))
			return VESK_CORRUPT;
		const std::uint8_t *key = p + ENTRY_HEADER, *value = key + key_len;
		if (prev_key_ != nullptr) {
			if (int code = check_order(key, key_len, value, value_len))
				return code;
		}
		if (int code = emit(p, len))
			return code;
		prev_key_ = key;
		prev_key_len_ = key_len;
		prev_value_ = value;
		prev_value_len_ = value_len;
		p += len;
	}
	if (p != end)
		return VESK_CORRUPT;
	records_ += count;
	return 0;
}

} // namespace vesk

#endif
