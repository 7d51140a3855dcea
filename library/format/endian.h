// Little-endian fields, as every integer of the format is stored.
#ifndef VESK_FORMAT_ENDIAN_H
#define VESK_FORMAT_ENDIAN_H

#include <cstdint>

namespace vesk {

inline std::uint16_t get16(const std::uint8_t *p)
{
	return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t get32(const std::uint8_t *p)
{
	return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t get64(const std::uint8_t *p)
{
	return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32;
}
inline void put16(std::uint8_t *p, std::uint16_t v)
{
	p[0] = static_cast<std::uint8_t>(v);
	p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(std::uint8_t *p, std::uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<std::uint8_t>(v >> 8 * i);
}
inline void put64(std::uint8_t *p, std::uint64_t v)
{
	put32(p, static_cast<std::uint32_t>(v));
	put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

} // namespace vesk

#endif
