// libdeflate rather than zlib: same values, about four times the speed here.
#include "format/crc.h"

#include <libdeflate.h>

namespace vesk {

std::uint32_t page_crc(const std::uint8_t *page, std::size_t len, std::size_t field)
{
	static const std::uint8_t zero[4] = {};
	std::uint32_t crc = libdeflate_crc32(0, page, field);
	crc = libdeflate_crc32(crc, zero, sizeof zero);
	return libdeflate_crc32(crc, page + field + 4, len - field - 4);
}

} // namespace vesk
