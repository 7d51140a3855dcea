#include "verify.h"

#include "buffers.h"
#include "open_file.h"
#include "page_check.h"
#include "scan.h"
#include "vesk.h"

namespace vesk {

int verify_file(const std::string &path, Meta &meta)
{
	Buffers bufs;
	if (int code = bufs.allocate())
		return code;
	OpenedFile in;
	if (int code = open_database(path, false, bufs.in.get(), in, meta))
		return code;
	PageChecker checker(meta.version, meta.page_size,
			    (meta.flags & FLAG_DUPS_SORTED) != 0, bufs.last_key(),
			    bufs.last_value());
	return scan_data_pages(in.fd.get(), meta, bufs.input(), checker,
			       [](const std::uint8_t *, std::size_t) { return 0; });
}

} // namespace vesk
