// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "context.h"
#include "format/meta.h"

namespace vesk {

// What an upgrade that succeeded found, and what it left at the name (the
// same where the file was current, and left as it was).
struct Outcome {
	Meta found, left;
};

// name as the caller gave it, against the home.  On failure, detail says
// what the upgrade was doing, and on what, and outcome is as it was.
int upgrade_file(const Name &name, std::uint32_t flags, Context &ctx, Outcome &outcome,
		 std::string &detail);

} // namespace vesk

#endif
