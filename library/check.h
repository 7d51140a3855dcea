// What an upgrade of a file would do, without doing it (vesk_db_check).
#ifndef VESK_CHECK_H
#define VESK_CHECK_H

#include <cstdint>
#include <string>

#include "context.h"
#include "format/meta.h"
#include "vesk.h"

namespace vesk {

// What meta says of its file, as the C interface gives it.
vesk_file_info file_info(const Meta &meta);

// name, ctx and detail as upgrade_file's; flags as vesk_db_check's.  info,
// when not null, gets what the meta page says as soon as it has been read.
int check_file(const Name &name, std::uint32_t flags, Context &ctx,
	       vesk_file_info *info, std::string &detail);

} // namespace vesk

#endif
