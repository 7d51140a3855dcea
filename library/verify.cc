#include "verify.h"

#include "buffers.h"
#include "open_file.h"
#include "page_check.h"
#include "scan.h"
#include "vesk.h"

namespace vesk {

int verify_file(const std::string &path, bool full, Verdict &out)
{
	Buffers bufs;
	if (int code = bufs.allocate())
		return code;
	OpenedFile in;
	Meta &meta = out.meta;
	if (int code = open_database(path, false, bufs.in.get(), in, meta))
		return code;
	const bool flagged = (meta.flags & FLAG_DUPS_SORTED) != 0;
	if (meta.version >= 2)
		out.dups = flagged ? Verdict::Dups::sorted : Verdict::Dups::unsorted;
	if (!full && meta.version >= 2)
		return 0;
	const Dups dups = meta.version == 1 ? (full ? Dups::note : Dups::ignore)
			  : flagged	    ? Dups::require
					    : Dups::ignore;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(),
			    bufs.last_value());
	int code = scan_data_pages(in.fd.get(), meta, bufs.input(), checker,
				   [](const std::uint8_t *, std::size_t) { return 0; });
	if (code == 0 && dups == Dups::note)
		out.dups = checker.dups_sorted() ? Verdict::Dups::sorted : Verdict::Dups::unsorted;
	return code;
}

} // namespace vesk
