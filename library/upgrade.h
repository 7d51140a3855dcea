// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "buffers.h"

namespace vesk {

// path as the caller resolved it; pool may be null.  On failure, detail
// says what the upgrade was doing, where it has more to say than the code.
int upgrade_file(const std::string &path, std::uint32_t flags, bool locking,
		 BufferPool *pool, std::string &detail);

} // namespace vesk

#endif
