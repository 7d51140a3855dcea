// The bytes of an environment file (.vesk-env): "VENV", then little-endian
// u32 version 1, u32 flags (0x1: a process died with the environment in
// use), u32 0.
#ifndef VESK_FORMAT_ENV_RECORD_H
#define VESK_FORMAT_ENV_RECORD_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

constexpr std::size_t ENV_RECORD_SIZE = 16;

// The record of an environment in use by nobody.
void write_env_record(std::span<std::uint8_t, ENV_RECORD_SIZE> bytes);

// VESK_CORRUPT unless bytes are a record; failed says whether it is marked
// failed.
int read_env_record(std::span<const std::uint8_t> bytes, bool &failed);

} // namespace vesk

#endif
