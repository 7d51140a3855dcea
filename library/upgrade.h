// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "context.h"

namespace vesk {

// name as the caller gave it, against the home.  On failure, detail says what the
// upgrade was doing, and on what.
int upgrade_file(const Name &name, std::uint32_t flags, Context &ctx,
		 std::string &detail);

} // namespace vesk

#endif
