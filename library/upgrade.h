// Bringing one database file to the current format.
#ifndef VESK_UPGRADE_H
#define VESK_UPGRADE_H

#include <cstdint>
#include <string>

#include "context.h"
#include "format/meta.h"
#include "fs/open_file.h"
#include "fs/space.h"
#include "fs/temp_file.h"

namespace vesk {

// path as the caller resolved it.  On failure, detail says what the
// upgrade was doing, and on what.
int upgrade_file(const std::string &path, std::uint32_t flags, Context &ctx,
		 std::string &detail);

// The space the new file of a format 1 upgrade needs to begin with.
int reserve_v1(const OpenedFile &in, const TempFile &out, Space &space, std::string &why);

// A format 2 upgrade's first step: the new file shares the original's data
// where the file system clones (cloned), else its whole size is reserved.
int share_or_reserve_v2(const OpenedFile &in, const Meta &meta, const TempFile &out,
			Space &space, bool &cloned, std::string &why);

} // namespace vesk

#endif
