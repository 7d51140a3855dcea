// The records of a database file one at a time, in file order, for
// telling whether two files hold the same ones.  Only the structure that
// finding the entries needs is checked: a page's number, its used bytes,
// each entry's length, the entry count.
#ifndef VESK_FORMAT_RECORDS_H
#define VESK_FORMAT_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "format/meta.h"

namespace vesk {

class RecordStream {
public:
	// read(buf, len, off, got) as scan_data_pages takes it; page holds one
	// page of the file's size.
	using Read = std::function<int(std::uint8_t *, std::size_t, std::uint64_t, std::size_t &)>;
	RecordStream(Read read, const Meta &meta, std::span<std::uint8_t> page)
		: read_(std::move(read)), meta_(meta), page_(page)
	{
	}

	// The next entry (its length fields, key and value), empty at the end;
	// VESK_CORRUPT where the file cannot be read as pages of entries.
	int next(std::span<const std::uint8_t> &entry);

private:
	int load_page();

	Read read_;
	Meta meta_;
	std::span<std::uint8_t> page_;
	std::uint32_t index_ = 0; // the page in page_
	const std::uint8_t *at_ = nullptr, *end_ = nullptr;
	std::uint16_t left_ = 0; // entries of the page still to come
};

} // namespace vesk

#endif
