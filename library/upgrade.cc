// A file goes across record by record or page by page, as its format's
// steps say (steps.h), into a new file whose space is reserved first; the
// new file replaces the original only once it is complete and on disk.  A
// current file is left alone.
#include "upgrade.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "format/meta.h"
#include "format/packer.h"
#include "format/page_check.h"
#include "format/scan.h"
#include "fs/space.h"
#include "fs/sys.h"
#include "fs/temp_file.h"
#include "fs/writeback.h"
#include "leftovers.h"
#include "open_database.h"
#include "steps.h"
#include "vesk.h"

namespace vesk {
namespace {

// A source that keeps giving zeros is broken, and is not asked forever.
constexpr int MAX_ID_TRIES = 100;

int new_file_id(Meta &meta)
{
	// A draw that is no file id is simply taken again.
	for (int i = 0; i < MAX_ID_TRIES; i++) {
		if (int code = sys::random(meta.file_id, FILE_ID_SIZE))
			return code;
		if (valid_file_id(meta))
			return 0;
	}
	return EIO;
}

int write_meta(const TempFile &out, Meta meta, std::span<std::uint8_t> page, std::string &detail)
{
	meta.version = CURRENT_VERSION;
	if (int code = new_file_id(meta)) {
		detail = "drawing the new file's id";
		return code;
	}
	write_current_meta(meta, page.data());
	if (int code = sys::pwrite_full(out.fd(), page.data(), meta.page_size, 0)) {
		detail = "writing the meta page of the new file " + out.name();
		return code;
	}
	return 0;
}

std::string reserving(off_t bytes, const TempFile &out)
{
	return "reserving " + std::to_string(bytes) + " bytes for the new file " + out.name();
}

// The packed pages go into space reserved before each write, a little more
// than needed where the pages outgrow it (the header grew), so as to ask
// now and then rather than at every write; their write-back starts as they
// come.
class NewPages final : public PageSink {
public:
	NewPages(const TempFile &out, Space &space, std::string &detail)
		: out_(out), space_(space), detail_(detail), writeback_(out.fd())
	{
	}

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		const off_t end = static_cast<off_t>(off + pages.size());
		if (int code = space_.cover(end, end / 8)) {
			detail_ = reserving(end, out_);
			return code;
		}
		if (int code = sys::pwrite_full(out_.fd(), pages.data(), pages.size(), off_t(off))) {
			detail_ = "writing the new file " + out_.name();
			return code;
		}
		writeback_.written(end);
		return 0;
	}

private:
	const TempFile &out_;
	Space &space_;
	std::string &detail_;
	Writeback writeback_;
};

// Every record is read in order, checked, and packed again as soon as it
// has passed; the first violation stops the rewrite.  Where the format does
// not record whether duplicates are sorted, sorted asks that they be
// checked and recorded.
int rewrite_records(const OpenedFile &in, const Meta &meta, bool sorted, const Buffers &bufs,
		    const TempFile &out, Space &space, Progress &progress, ContentSum *sum,
		    std::string &detail)
{
	const bool recorded = steps_of(meta.version).records_sorted_flag;
	// untested: only format 1 goes record by record, and it records no sorted flag
	const DupCheck dups = recorded && (meta.flags & FLAG_DUPS_SORTED) != 0 ? DupCheck::require
			      // untested: as above, recorded is false
			      : !recorded && sorted			   ? DupCheck::require
									   : DupCheck::ignore;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(), bufs.last_value());
	NewPages pages(out, space, detail);
	PagePacker packer(pages, meta.page_size, bufs.output());
	int code = scan_data_pages(
		reader_of(in, progress, detail, sum), meta, bufs.input(), checker,
		[&](const std::uint8_t *entry, std::size_t len) { return packer.add(entry, len); },
		detail);
	if (code == 0)
		code = packer.finish();
	if (code != 0) {
		// The packer's one failure of its own.
		// untested: it needs 2^32 pages, a new file of 2 TiB at the least
		if (code == EFBIG && detail.empty())
			// untested: as above
			detail = "the new file would need more pages than a page number counts";
		return code;
	}

	Meta next = meta;
	next.page_count = packer.page_count();
	// untested: only format 1 goes record by record, and it records no sorted flag
	if (!recorded)
		next.flags = sorted ? FLAG_DUPS_SORTED : 0;
	if ((code = space.trim(static_cast<off_t>(next.page_count) * meta.page_size))) {
		detail = "giving back the space the new file " + out.name() + " did not use";
		return code;
	}
	return write_meta(out, next, bufs.output(), detail);
}

int copy_by_hand(const OpenedFile &in, const TempFile &out, std::uint64_t off,
		 std::uint64_t end, const Buffers &bufs, Writeback &writeback, Progress &progress,
		 std::string &detail)
{
	const std::span<std::uint8_t> buf = bufs.input();
	while (off < end) {
		std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - off));
		std::size_t got;
		if (int code = sys::pread_full(in.fd.get(), buf.data(), want, static_cast<off_t>(off),
					       got)) {
			detail = "reading " + in.base;
			return code;
		}
		if (got < want) {
			detail = "the file shrank while it was copied";
			return VESK_CORRUPT;
		}
		if (int code = sys::pwrite_full(out.fd(), buf.data(), want, static_cast<off_t>(off))) {
			detail = "writing the new file " + out.name();
			return code;
		}
		off += want;
		writeback.written(static_cast<off_t>(off));
		progress.advance(off);
	}
	return 0;
}

// The data pages go across untouched: shared already where the file system
// cloned them; otherwise copied by the kernel, and by hand where the kernel
// cannot copy.  The whole file goes, old meta page included, and the new one
// then takes its place: a range that starts at the file's beginning can be
// cloned whatever the page size, and copies much faster than one that
// starts inside the kernel's first page group.
int copy_pages(const OpenedFile &in, const Meta &meta, bool cloned, const Buffers &bufs,
	       const TempFile &out, Progress &progress, std::string &detail)
{
	if (cloned)
		return write_meta(out, meta, bufs.output(), detail);

	const std::uint64_t size = static_cast<std::uint64_t>(meta.page_count) * meta.page_size;
	Writeback writeback(out.fd());
	std::uint64_t off = 0;
	while (off < size) {
		// Pieces no longer than the write-back's, so that the disk
		// starts while the kernel still copies.
		std::size_t want = static_cast<std::size_t>(
			std::min<std::uint64_t>(Writeback::CHUNK, size - off));
		std::size_t copied;
		int code = sys::copy_range(in.fd.get(), static_cast<off_t>(off), out.fd(),
					   static_cast<off_t>(off), want, copied);
		if (sys::refused(Call::copy_range, code)) {
			if ((code = copy_by_hand(in, out, off, size, bufs, writeback, progress, detail)))
				return code;
			break;
		}
		if (code) {
			detail = "copying the data pages of " + in.base + " into the new file " + out.name();
			return code;
		}
		if (copied == 0) {
			detail = "the file shrank while it was copied";
			return VESK_CORRUPT;
		}
		off += copied;
		writeback.written(static_cast<off_t>(off));
		progress.advance(off);
	}
	return write_meta(out, meta, bufs.output(), detail);
}

// Where the swap copies the original up first, its room must be there too,
// besides what the new file still needs (unreserved).
int room_for_the_copy_up(const OpenedFile &in, const TempFile &out, off_t unreserved,
			 std::string &detail)
{
	if (!out.swap_copies_up())
		return 0;
	bool room;
	if (int code = has_room(out.fd(), in.st.st_size + unreserved, 0, room)) {
		detail = "looking at the free space of " + sys::path_of(in.dir.get());
		return code;
	}
	if (room)
		return 0;
	detail = "the swap copies " + in.base + " up whole before it replaces it, which needs " +
		 std::to_string(in.st.st_size) + " bytes more than are free";
	return ENOSPC;
}

// The space the new file needs, before anything is written: about the
// original's size, reserved, more as the packing outgrows it and the rest
// given back at the end; or the data pages shared with the original where
// the file system clones (cloned), which takes none, else exactly the
// file's size.
int reserve(const FormatSteps &steps, const OpenedFile &in, const TempFile &out, Space &space,
	    bool &cloned, std::string &detail)
{
	cloned = false;
	const off_t size = in.st.st_size;
	if (steps.room == FormatSteps::Room::the_size_or_a_clone) {
		int code = sys::clone(in.fd.get(), out.fd());
		if (code == 0) {
			cloned = true;
			return room_for_the_copy_up(in, out, 0, detail);
		}
		if (!sys::refused(Call::clone, code)) {
			detail = "sharing the data pages of " + in.base + " with the new file " + out.name();
			return code;
		}
	}
	// untested: only a current file needs no room, and it is not filled
	if (steps.room == FormatSteps::Room::none)
		return 0;
	if (int code = space.cover(size)) {
		detail = reserving(size, out);
		return code;
	}
	return room_for_the_copy_up(in, out, space.reserves() ? 0 : size, detail);
}

// The new file, from its space to its last page.
int fill(const FormatSteps &steps, const OpenedFile &in, const Meta &meta, bool sorted,
	 const Buffers &bufs, const TempFile &out, Progress &progress, ContentSum *sum,
	 std::string &detail)
{
	Space space(out.fd());
	bool cloned;
	if (int code = reserve(steps, in, out, space, cloned, detail))
		return code;
	return steps.data == FormatSteps::Data::records
		       ? rewrite_records(in, meta, sorted, bufs, out, space, progress, sum, detail)
		       : copy_pages(in, meta, cloned, bufs, out, progress, detail);
}

} // namespace

int upgrade_file(const std::string &path, std::uint32_t flags, Context &ctx,
		 std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(ctx.pool, ctx.spare)) {
		detail = "allocating the upgrade's buffers";
		return code;
	}
	const Buffers &bufs = lease.get();

	OpenedFile in;
	Meta meta;
	// Where times cannot tell whether the original was written meanwhile,
	// its bytes can: summed as they are read (the meta page now, before its
	// buffer tells leftovers, the data pages as the rewrite scans them), or
	// read for this alone where the kernel copies them.
	ContentSum sum, *content = nullptr;
	// So that a retry after a crash is not refused for the room the crash
	// took.  A second name of the file itself, left where a rename was to
	// replace it, moves its change time as it goes: the file is opened
	// again.
	for (int pass = 0; pass < 2; pass++) {
		in = OpenedFile(); // its lock let go, to be taken again
		if (int code = open_database(path, ctx.locking, bufs.input(), in, meta, detail))
			return code;
		sum = ContentSum();
		content = in.times_cannot_tell ? &sum : nullptr;
		if (content != nullptr && steps_of(meta.version).data == FormatSteps::Data::records)
			sum.add(bufs.input().first(meta.page_size));
		if (!remove_leftovers(in, meta, bufs, ctx.names))
			break;
	}
	ctx.progress.start(static_cast<std::uint64_t>(in.st.st_size));
	const FormatSteps &steps = steps_of(meta.version);
	if (steps.data == FormatSteps::Data::none) {
		ctx.progress.finish();
		return 0;
	}
	// A larger read-ahead where the file is not in memory yet; a file that
	// one read takes whole has nothing to gain.
	if (in.st.st_size > static_cast<off_t>(Buffers::IO_SIZE))
		sys::advise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	TempFile temp(in);
	int code = temp.create(detail);
	// What the kernel copies or clones is not read: it is read for the sum
	// alone, before, so that a write after the sum shows at the swap,
	// whether the copy took it or not.
	if (code == 0 && content != nullptr && steps.data != FormatSteps::Data::records &&
	    (code = sum_file(in.fd.get(), bufs.input(), sum)))
		detail = "reading " + in.base;
	if (code == 0)
		code = fill(steps, in, meta, sorted, bufs, temp, ctx.progress, content, detail);
	if (code == 0)
		code = temp.replace(content, bufs.input(), detail);
	if (code != 0) {
		temp.discard(detail);
		return code;
	}
	ctx.progress.finish();
	return 0;
}

} // namespace vesk
