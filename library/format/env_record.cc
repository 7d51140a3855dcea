/*
 * Builds and parses the fixed-size environment record; both directions share the same version
 * constant, so a record just written reads back as valid and not failed.
 */
#include "format/env_record.h"

#include <algorithm>
#include <cstring>

#include "format/endian.h"
#include "vesk.h"

namespace vesk {
namespace {

constexpr std::uint32_t VERSION = 1;
constexpr std::uint32_t FLAG_FAILED = 0x1;

} // namespace

void write_env_record(std::span<std::uint8_t, ENV_RECORD_SIZE> bytes)
{
	std::fill(bytes.begin(), bytes.end(), 0);
	std::memcpy(bytes.data(), "VENV", 4);
	put32(bytes.data() + 4, VERSION);
}

int read_env_record(std::span<const std::uint8_t> bytes, bool &failed)
{
	if (bytes.size() != ENV_RECORD_SIZE)
		return VESK_CORRUPT;
	const std::uint8_t *p = bytes.data();
	const std::uint32_t flags = get32(p + 8);
	// Undefined bits must be zero: flags 0x1 pass as failed, 0x3 are refused. A refusal leaves the
	// caller's failed untouched.
	if (std::memcmp(p, "VENV", 4) != 0 || get32(p + 4) != VERSION ||
	    (flags & ~FLAG_FAILED) != 0 || get32(p + 12) != 0)
		return VESK_CORRUPT;
	failed = (flags & FLAG_FAILED) != 0;
	return 0;
}

} // namespace vesk
