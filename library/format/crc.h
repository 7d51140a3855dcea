// CRC-32 (IEEE, zlib's values) of pages whose checksum field reads as 0.
#ifndef VESK_FORMAT_CRC_H
#define VESK_FORMAT_CRC_H

#include <cstddef>
#include <cstdint>

namespace vesk {

// The checksum of len bytes at page, taking the 4 bytes at field as zero.
std::uint32_t page_crc(const std::uint8_t *page, std::size_t len, std::size_t field);

} // namespace vesk

#endif
