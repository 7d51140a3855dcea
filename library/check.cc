// The upgrade's own steps up to the point where it would write: its reads
// and checks, and with VESK_CHECK_UPGRADE its lock and a probe file beside
// the original that is given everything the new file would be given, and
// then removed.  The probe holds at most a page: the space the new file
// would take is judged, never taken, so that a check killed at any
// instant leaves next to nothing.
#include "check.h"

#include <sys/file.h>
#include <sys/resource.h>

#include "format/packer.h"
#include "format/page_check.h"
#include "format/scan.h"
#include "fs/space.h"
#include "fs/temp_file.h"
#include "leftovers.h"
#include "open_database.h"
#include "steps.h"

namespace vesk {
namespace {

// The file size limit (RLIMIT_FSIZE) against a new file of size bytes.
int within_the_limit(off_t size, std::string &detail)
{
	struct rlimit limit;
	if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
	    static_cast<rlim_t>(size) <= limit.rlim_cur)
		return 0;
	detail = "reserving " + std::to_string(size) + " bytes for the new file, past the " +
		 "file size limit of " + std::to_string(limit.rlim_cur);
	return EFBIG;
}

// The format 1 rewrite's pages, packed as the upgrade packs them and only
// counted, since its new file may outgrow the original: where it would
// pass the limit, the check fails there, as the upgrade would.
class CountedPages final : public PageSink {
public:
	explicit CountedPages(std::string &detail) : detail_(detail) {}

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		end_ = static_cast<off_t>(off + pages.size());
		return within_the_limit(end_, detail_);
	}
	off_t end() const { return end_; }

private:
	std::string &detail_;
	off_t end_ = 0;
};

// Room for a new file of size bytes (and the copy-up, where the swap makes
// one), against what this caller may have: the free space, and freed, what
// the upgrade would remove before it reserves; and the owner's quotas, with
// what of freed they count and the probe itself, which the upgrade has
// not.
// A new file that shares its data pages with the original (cloned) needs
// room for its meta page alone, which the file system copies before it
// writes it.
int judge_room(const OpenedFile &in, const TempFile &probe, Owner &owner, off_t size, off_t freed,
	       Held held, std::string &detail, bool cloned = false)
{
	// The swap may copy the original up first (an overlay through FUSE).
	const off_t copy = probe.swap_copies_up() ? in.st.st_size : 0;
	bool room = false;
	struct stat st;
	int code = sys::fstat(probe.fd(), st);
	if (code == 0) {
		const Held of = owner.holds(st);
		held.by_uid += of.by_uid;
		held.by_gid += of.by_gid;
		code = has_room(probe.fd(), owner, size, freed, room, copy, held);
	}
	if (code != 0) {
		detail = "looking at the free space of " + sys::path_of(in.dir.get());
		return code;
	}
	if (room)
		return 0;
	const std::string dir = sys::path_of(in.dir.get());
	const std::string &quota = owner.quota_short();
	const std::string doing =
		cloned ? "writing the meta page of the new file in " + dir
		       : "reserving " + std::to_string(size) + " bytes for the new file in " + dir;
	detail = !quota.empty() ? doing + ": " + quota : copy != 0 ? probe.copy_up_short() : doing;
	return owner.short_code();
}

// The space the upgrade would reserve before it writes, the original's
// size, with freed given what it would remove first.  A format 2 file on a
// file system that clones takes none but a block for its meta page, which
// a clone of its first page shows.
int judge_space(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		DirectoryNames *names, const TempFile &probe, Owner &owner, off_t &freed,
		Held &held, off_t &judged, std::string &detail)
{
	const off_t size = in.st.st_size;
	const FormatSteps::Room needed = steps_of(meta.version).room;
	if (needed == FormatSteps::Room::none)
		return 0;
	// A clone is held to the limit as a write is.
	if (int code = within_the_limit(size, detail))
		return code;
	if (int code = removable_space(in, meta, bufs, names, owner, freed, held))
		return code;
	if (needed == FormatSteps::Room::the_size_or_a_clone) {
		const off_t block = block_of(in);
		const off_t first = (off_t(meta.page_size) + block - 1) / block * block;
		int code = sys::clone(in.fd.get(), probe.fd(), first < size ? first : 0);
		if (code == 0)
			return judge_room(in, probe, owner, off_t(meta.page_size), freed, held,
					  detail, true);
		if (!sys::refused(Call::clone, code)) {
			detail = "sharing the data pages of " + in.base + " with the new file";
			return code;
		}
	}
	// The holes stay holes.
	if (int code = data_bytes(in.fd.get(), size, block_of(in), judged)) {
		detail = "reading " + in.base;
		return code;
	}
	return judge_room(in, probe, owner, judged, freed, held, detail);
}

// How the data pages are read, and whether they are: as the format 1
// rewrite reads them, or with VESK_CHECK_PAGES every page of any format.
// With packed, the rewrite's pages are packed as well, and packed is given
// the size of its new file.
int check_pages(const OpenedFile &in, const Meta &meta, std::uint32_t flags, const Buffers &bufs,
		Progress &progress, vesk_file_info *info, off_t *packed, std::string &detail)
{
	const FormatSteps &steps = steps_of(meta.version);
	const bool all = (flags & VESK_CHECK_PAGES) != 0;
	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	if (!all && steps.data != FormatSteps::Data::records)
		return 0;
	DupCheck dups;
	if (!steps.records_sorted_flag)
		dups = sorted ? DupCheck::require : all ? DupCheck::note : DupCheck::ignore;
	else
		dups = (meta.flags & FLAG_DUPS_SORTED) != 0 ? DupCheck::require : DupCheck::ignore;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(), bufs.last_value());
	progress.doing("while reading the data pages of " + in.base);
	CountedPages counted(detail);
	PagePacker packer(counted, meta.page_size, bufs.output());
	const bool pack = packed != nullptr && steps.data == FormatSteps::Data::records;
	int code = scan_data_pages(
		reader_of(in, progress, detail), meta, bufs.input(), checker,
		[&](const std::uint8_t *entry, std::size_t len) {
			return pack ? packer.add(entry, len) : 0;
		},
		detail);
	if (code == 0 && pack && (code = packer.finish()) == 0)
		*packed = counted.end();
	if (code != 0)
		return code;
	if (!steps.records_sorted_flag && dups != DupCheck::ignore && info != nullptr)
		info->dups = checker.dups_sorted() ? VESK_DUPS_SORTED : VESK_DUPS_NOT_SORTED;
	return 0;
}

} // namespace

vesk_file_info file_info(const Meta &meta)
{
	vesk_file_info info{};
	info.format = static_cast<int>(meta.version);
	info.page_size = meta.page_size;
	info.pages = meta.page_count;
	info.records = meta.record_count;
	info.dups = !steps_of(meta.version).records_sorted_flag ? VESK_DUPS_UNKNOWN
		    : (meta.flags & FLAG_DUPS_SORTED) != 0	     ? VESK_DUPS_SORTED
								     : VESK_DUPS_NOT_SORTED;
	return info;
}

int check_file(const Name &name, std::uint32_t flags, Context &ctx,
	       vesk_file_info *info, std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(ctx.pool, ctx.spare)) {
		detail = "allocating the upgrade's buffers";
		return code;
	}
	const Buffers &bufs = lease.get();
	const bool upgrade = (flags & VESK_CHECK_UPGRADE) != 0;

	OpenedFile in;
	Meta meta;
	// The lock and the lease are tried as the upgrade takes them, and let
	// go at once: the check must not keep an upgrade from the file, nor
	// hold a writer's open.
	const unsigned hold = upgrade ? (ctx.locking ? HOLD_LOCK : 0) | HOLD_LEASE : 0;
	if (int code = open_database(name, hold, bufs.input(), in, meta, detail, true))
		return code;
	if (upgrade && ctx.locking) {
		in.held.drop();
		sys::flock(in.fd.get(), LOCK_UN);
	}
	in.lease.let_go();
	// Nothing to watch but the caller's word to stop.
	struct Watch {
		Progress &progress;
		~Watch() { progress.unwatch(); }
	} watch{ctx.progress};
	ctx.progress.watch(detail);
	ctx.progress.start(static_cast<std::uint64_t>(in.st.st_size));
	if (info != nullptr)
		*info = file_info(meta);
	int code = 0;
	if (!upgrade || steps_of(meta.version).data == FormatSteps::Data::none) {
		if ((code = check_pages(in, meta, flags, bufs, ctx.progress, info, nullptr, detail)) ==
		    0)
			ctx.progress.finish();
		return code;
	}

	// In the upgrade's order, so that the first failure is the one the
	// upgrade would meet: the new file and its flags, its space, the
	// pages, then all the rest it is given.
	TempFile probe(in, PROBE_TAG, (flags & VESK_UPGRADE_DROP_HIDDEN) != 0);
	code = probe.create(detail);
	off_t freed = 0, judged = 0, packed = 0;
	Held held;
	// Held to the owner's quotas whoever asks: a check reserves nothing
	// for the kernel to hold.
	Owner owner(in.st.st_uid, in.st.st_gid, true, probe.project());
	if (code == 0)
		code = judge_space(in, meta, bufs, ctx.names, probe, owner, freed, held, judged,
				   detail);
	if (code == 0)
		code = check_pages(in, meta, flags, bufs, ctx.progress, info, &packed, detail);
	// The packing held the growth to the file size limit as it went.
	if (code == 0 && packed > judged)
		code = judge_room(in, probe, owner, packed, freed, held, detail);
	if (code == 0)
		code = probe.carry(detail);
	// A probe that cannot be removed is what the upgrade would meet with
	// its own temporary file, too.
	const int removal = probe.discard(detail);
	if (probe.left_a_name() && ctx.names != nullptr)
		ctx.names->left(in.dir_st);
	if (code == 0 && removal == 0)
		ctx.progress.finish();
	return code != 0 ? code : removal;
}

} // namespace vesk
