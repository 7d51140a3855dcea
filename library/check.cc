// The upgrade's own steps up to the point where it would write: its reads
// and checks, and with VESK_CHECK_UPGRADE its lock and a probe file beside
// the original that is given everything the new file would be given, and
// then removed.
#include "check.h"

#include "format/page_check.h"
#include "format/scan.h"
#include "fs/space.h"
#include "fs/temp_file.h"
#include "open_database.h"
#include "upgrade.h"

namespace vesk {
namespace {

// How the data pages are read, and whether they are: as the format 1
// rewrite reads them, or with VESK_CHECK_PAGES every page of any format.
int check_pages(const OpenedFile &in, const Meta &meta, std::uint32_t flags, const Buffers &bufs,
		Progress &progress, vesk_file_info *info, std::string &why)
{
	const bool all = (flags & VESK_CHECK_PAGES) != 0;
	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	DupCheck dups;
	if (meta.version == 1)
		dups = sorted ? DupCheck::require : all ? DupCheck::note : DupCheck::ignore;
	else if (all)
		dups = (meta.flags & FLAG_DUPS_SORTED) != 0 ? DupCheck::require : DupCheck::ignore;
	else
		return 0;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(), bufs.last_value());
	if (int code = scan_data_pages(
		    reader_of(in, progress, why), meta, bufs.input(), checker,
		    [](const std::uint8_t *, std::size_t) { return 0; }, why))
		return code;
	if (meta.version == 1 && dups != DupCheck::ignore && info != nullptr)
		info->dups = checker.dups_sorted() ? VESK_DUPS_SORTED : VESK_DUPS_NOT_SORTED;
	return 0;
}

} // namespace

int check_file(const std::string &path, std::uint32_t flags, Context &ctx,
	       vesk_file_info *info, std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(ctx.pool)) {
		detail = "allocating the upgrade's buffers";
		return code;
	}
	const Buffers &bufs = lease.get();
	const bool upgrade = (flags & VESK_CHECK_UPGRADE) != 0;

	OpenedFile in;
	Meta meta;
	// The lock is taken only to be let go with the file, at the end.
	if (int code = open_database(path, upgrade && ctx.locking, bufs.input(), in, meta, detail,
				     true))
		return code;
	ctx.progress.start(static_cast<std::uint64_t>(in.st.st_size));
	if (info != nullptr) {
		info->format = static_cast<int>(meta.version);
		info->page_size = meta.page_size;
		info->pages = meta.page_count;
		info->records = meta.record_count;
		info->dups = meta.version == 1 ? VESK_DUPS_UNKNOWN
			     : (meta.flags & FLAG_DUPS_SORTED) != 0 ? VESK_DUPS_SORTED
								    : VESK_DUPS_NOT_SORTED;
	}
	int code = 0;
	if (!upgrade || meta.version == CURRENT_VERSION) {
		if ((code = check_pages(in, meta, flags, bufs, ctx.progress, info, detail)) == 0)
			ctx.progress.finish();
		return code;
	}

	// In the upgrade's order, so that the first failure is the one the
	// upgrade would meet: the new file and its flags, its space, the
	// pages, then all the rest it is given.
	TempFile probe(in);
	code = probe.create(detail);
	if (code == 0) {
		Space space(probe.fd());
		bool cloned;
		code = meta.version == 1 ? reserve_v1(in, probe, space, detail)
					 : share_or_reserve_v2(in, meta, probe, space, cloned, detail);
	}
	if (code == 0)
		code = check_pages(in, meta, flags, bufs, ctx.progress, info, detail);
	if (code == 0)
		code = probe.carry(detail);
	// A probe that cannot be removed is what the upgrade would meet with
	// its own temporary file, too.
	const int removal = probe.discard(detail);
	if (code == 0 && removal == 0)
		ctx.progress.finish();
	return code != 0 ? code : removal;
}

} // namespace vesk
