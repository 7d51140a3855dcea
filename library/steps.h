// What an upgrade does with a file of each format, step by step, for the
// upgrade to do and the check to foresee alike: a new format is a row
// here, a new step a column.
#ifndef VESK_STEPS_H
#define VESK_STEPS_H

#include <cstdint>
#include <iterator>

#include "format/layout.h"

namespace vesk {

struct FormatSteps {
	// What the new file needs before anything is written: nothing (the
	// file is current), about the original's size (reserved, more as the
	// new file outgrows it, the rest given back), or exactly its size, or
	// nothing where the file system shares the data pages (a clone).
	enum class Room { none, about_the_size, the_size_or_a_clone } room;
	// How the data goes across: not at all, record by record (each read,
	// checked and packed again), or page by page as it is (copied or
	// cloned by the kernel where it can, never read for it).
	enum class Data { none, records, pages } data;
	// Whether the file records if its duplicates are sorted; where it does
	// not, VESK_UPGRADE_SORTED_DUPS asks the upgrade to check and record it.
	bool records_sorted_flag;
};

inline constexpr FormatSteps FORMAT_STEPS[] = {
	{}, // there is no format 0
	{FormatSteps::Room::about_the_size, FormatSteps::Data::records, false},
	{FormatSteps::Room::the_size_or_a_clone, FormatSteps::Data::pages, true},
	{FormatSteps::Room::none, FormatSteps::Data::none, true}, // current
};
static_assert(std::size(FORMAT_STEPS) == CURRENT_VERSION + 1,
	      "each format from 1 to the current one has its steps");

// version as read_meta() accepts it: 1 to the current one.
inline const FormatSteps &steps_of(std::uint32_t version)
{
	return FORMAT_STEPS[version];
}

} // namespace vesk

#endif
