/*
 * Compares each record with the one before it, words violations, and keeps the last record alive
 * across page buffers.
 */
#include "format/page_check.h"

#include <cstring>

namespace vesk {

// Bytewise, a prefix before its extensions.
static int compare(const std::uint8_t *a, std::size_t a_len,
		   const std::uint8_t *b, std::size_t b_len)
{
	int c = std::memcmp(a, b, a_len < b_len ? a_len : b_len);
	if (c != 0)
		return c;
	return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

int PageChecker::check_order(const std::uint8_t *key, std::size_t key_len,
			     const std::uint8_t *value, std::size_t value_len)
{
	int c = compare(key, key_len, prev_key_, prev_key_len_);
	if (c < 0)
		return VESK_CORRUPT;
	// Values matter only between equal keys, and equal values pass. Under note the first unsorted
	// pair clears dups_sorted_, which ends value comparison without an error.
	if (c != 0 || dups_ == DupCheck::ignore || !dups_sorted_ ||
	    compare(value, value_len, prev_value_, prev_value_len_) >= 0)
		return 0;
	dups_sorted_ = false;
	return dups_ == DupCheck::require ? VESK_DUPS_UNSORTED : 0;
}

int PageChecker::broken(int code, std::uint32_t index, std::size_t at, const std::string &rule)
{
	// Widened before multiplying, since offsets can pass 4 GiB; page 3 of 4096 bytes, at 8, gives
	// 12296.
	const std::uint64_t byte = std::uint64_t(index) * page_size_ + at;
	detail_ = "page " + std::to_string(index) + " at byte " + std::to_string(byte) + ": " + rule;
	return code;
}

void PageChecker::save_last()
{
	if (prev_key_ == nullptr)
		return;
	// memmove, because the previous key may already be in saved_key_ if no record was checked
	// since the last save.
	std::memmove(saved_key_, prev_key_, prev_key_len_);
	prev_key_ = saved_key_;
	if (dups_ != DupCheck::ignore) {
		std::memmove(saved_value_, prev_value_, prev_value_len_);
		prev_value_ = saved_value_;
	}
}

} // namespace vesk
