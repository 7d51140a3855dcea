/*
 * Checks one file: open_database() fills in out.meta, and where the data pages must be read too,
 * the scan runs them past a PageChecker and drops the records.
 */
#include "verify.h"

#include "buffers.h"
#include "format/page_check.h"
#include "format/scan.h"
#include "fs/sys.h"
#include "open_database.h"
#include "vesk.h"

namespace vesk {

int verify_file(const std::string &path, bool full, Verdict &out)
{
	Buffers bufs;
	if (int code = bufs.allocate())
		return code;
	OpenedFile in;
	Meta &meta = out.meta;
	if (int code = open_database(path, false, bufs.input(), in, meta))
		return code;
	const bool flagged = (meta.flags & FLAG_DUPS_SORTED) != 0;
	if (meta.version >= 2)
		out.dups = flagged ? Verdict::Dups::sorted : Verdict::Dups::unsorted;
	// The flag has answered already, so no data page is read; format 1 is scanned even when full
	// is false.
	if (!full && meta.version >= 2)
		return 0;
	const DupCheck dups = meta.version == 1 ? (full ? DupCheck::note : DupCheck::ignore)
			      : flagged		? DupCheck::require
						: DupCheck::ignore;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(),
			    bufs.last_value());
	int code = scan_data_pages(reader_of(in.fd.get()), meta, bufs.input(), checker,
				   [](const std::uint8_t *, std::size_t) { return 0; });
	// Known only after a whole scan; a failed one leaves out.dups unset here.
	if (code == 0 && dups == DupCheck::note)
		out.dups = checker.dups_sorted() ? Verdict::Dups::sorted : Verdict::Dups::unsorted;
	return code;
}

} // namespace vesk
