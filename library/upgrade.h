// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "context.h"

namespace vesk {

// path as the caller resolved it.  On failure, detail says what the
// upgrade was doing, and on what.
int upgrade_file(const std::string &path, std::uint32_t flags, Context &ctx,
		 std::string &detail);

} // namespace vesk

#endif
