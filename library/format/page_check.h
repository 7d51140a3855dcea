// The checks of a data page and of record order, shared by the format 1
// rewrite and the full read-only check.
#ifndef VESK_FORMAT_PAGE_CHECK_H
#define VESK_FORMAT_PAGE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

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
	// Where the last violation is and which rule it broke.
	const std::string &detail() const { return detail_; }
	// With DupCheck::note: were the duplicates checked so far in sorted order?
	bool dups_sorted() const { return dups_sorted_; }

	// Moves the last record checked to storage of our own; to be called
	// before the pages checked so far are overwritten.
	void save_last();

private:
	int check_order(const std::uint8_t *key, std::size_t key_len,
			const std::uint8_t *value, std::size_t value_len);
	// Returns code, with detail saying that at byte `at` of page index the
	// rule was broken.
	int broken(int code, std::uint32_t index, std::size_t at, const std::string &rule);
	static std::string entry(std::uint16_t i) { return "entry " + std::to_string(i + 1); }

	std::uint32_t version_, page_size_;
	DupCheck dups_;
	bool dups_sorted_ = true;
	std::uint8_t *saved_key_, *saved_value_;
	// The previous record, none before the first: in the page being
	// checked, or saved.
	const std::uint8_t *prev_key_ = nullptr, *prev_value_ = nullptr;
	std::size_t prev_key_len_ = 0, prev_value_len_ = 0;
	std::uint64_t records_ = 0;
	std::string detail_;
};

template <class Emit>
int PageChecker::check(const std::uint8_t *page, std::uint32_t index, Emit &&emit)
{
	std::size_t header = page_header(version_);
	std::uint16_t count = get16(page + page_at::ENTRY_COUNT);
	std::size_t used = get16(page + page_at::USED);
	if (std::uint32_t number = get32(page + page_at::NUMBER); number != index)
		return broken(VESK_CORRUPT, index, 0, "it says it is page " + std::to_string(number));
	if (header + used > page_size_)
		return broken(VESK_CORRUPT, index, page_at::USED,
			      "its " + std::to_string(used) + " used bytes run past the page");
	if (has_checksums(version_) &&
	    get32(page + page_at::CHECKSUM) != page_crc(page, page_size_, page_at::CHECKSUM))
		return broken(VESK_CORRUPT, index, page_at::CHECKSUM, "its checksum is wrong");

	const std::uint8_t *p = page + header;
	const std::uint8_t *end = p + used;
	for (std::uint16_t i = 0; i < count; i++) {
		const std::size_t at = static_cast<std::size_t>(p - page);
		if (end - p < static_cast<std::ptrdiff_t>(ENTRY_HEADER))
			return broken(VESK_CORRUPT, index, at,
				      entry(i) + " runs past the page's used bytes");
		std::size_t key_len = get16(p), value_len = get16(p + 2);
		std::size_t len = ENTRY_HEADER + key_len + value_len;
		if (key_len == 0)
			return broken(VESK_CORRUPT, index, at, entry(i) + " has an empty key");
		if (len > max_entry(page_size_))
			return broken(VESK_CORRUPT, index, at,
				      entry(i) + " is longer than a page of its size may hold");
		if (len > static_cast<std::size_t>(end - p))
			return broken(VESK_CORRUPT, index, at,
				      entry(i) + " runs past the page's used bytes");
		const std::uint8_t *key = p + ENTRY_HEADER, *value = key + key_len;
		if (prev_key_ != nullptr) {
			if (int code = check_order(key, key_len, value, value_len))
				return broken(code, index, at,
					      code == VESK_DUPS_UNSORTED
						      ? entry(i) + "'s value sorts before that of the "
								   "duplicate before it"
						      : entry(i) + "'s key sorts before the key before it");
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
		return broken(VESK_CORRUPT, index, static_cast<std::size_t>(p - page),
			      "its " + std::to_string(count) + " entries end before its " +
				      std::to_string(used) + " used bytes");
	records_ += count;
	return 0;
}

} // namespace vesk

#endif
