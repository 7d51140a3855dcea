// What an upgrade of a file would do, without doing it (vesk_db_check).
#ifndef VESK_CHECK_H
#define VESK_CHECK_H

#include <cstdint>
#include <string>

#include "buffers.h"
#include "vesk.h"

namespace vesk {

// path, locking and pool as upgrade_file's; flags as vesk_db_check's.
// info, when not null, gets what the meta page says as soon as it has been
// read.  detail as upgrade_file's.
int check_file(const std::string &path, std::uint32_t flags, bool locking, BufferPool *pool,
	       vesk_file_info *info, std::string &detail);

} // namespace vesk

#endif
