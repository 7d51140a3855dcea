// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "buffers.h"

namespace vesk {

// path as the caller resolved it; pool may be null.
int upgrade_file(const std::string &path, std::uint32_t flags, bool locking,
		 BufferPool *pool);

} // namespace vesk

#endif
