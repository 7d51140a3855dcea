// A file goes across record by record or page by page, as its format's
// steps say (steps.h), into a new file whose space is reserved first; the
// new file replaces the original only once it is complete and on disk.  A
// current file is left alone.
#include "upgrade.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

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

// rest: what follows the meta page in its block, written with it.  meta
// is given the version and the id written.
int write_meta(const TempFile &out, Meta &meta, std::span<std::uint8_t> page, std::string &detail,
	       std::span<const std::uint8_t> rest = {})
{
	meta.version = CURRENT_VERSION;
	if (int code = new_file_id(meta)) {
		detail = "drawing the new file's id";
		return code;
	}
	write_current_meta(meta, page.data());
	std::copy(rest.begin(), rest.end(), page.begin() + meta.page_size);
	if (int code = sys::pwrite_full(out.fd(), page.data(), meta.page_size + rest.size(), 0)) {
		detail = "writing the meta page of the new file " + out.name();
		return code;
	}
	return 0;
}

std::string reserving(off_t bytes, const TempFile &out, const Space &space)
{
	if (space.failed_looking())
		return "looking at the free space of " + sys::path_of(out.original().dir.get());
	if (const std::string &quota = space.owner().quota_short(); !quota.empty())
		return "reserving " + std::to_string(bytes) + " bytes for the new file " +
		       out.name() + ": " + quota;
	if (space.short_for_the_copy())
		return out.copy_up_short();
	return "reserving " + std::to_string(bytes) + " bytes for the new file " + out.name();
}

// The packed pages go into space reserved before each write, a little more
// than needed where the pages outgrow it (the header grew), so as to ask
// now and then rather than at every write; their write-back starts as they
// come.  Each block of the file is written once, by writes that begin on a
// block: btrfs short of room refuses a write into a block that an earlier
// write left dirty, reserved or not.  So the part of a block that a write
// ends in waits for the next write, and what shares the meta page's block
// waits for the meta page (first()).
class NewPages final : public PageSink {
public:
	// block: the file system's, at most what the meta page's buffer holds.
	NewPages(const TempFile &out, Space &space, std::uint32_t page_size, off_t block,
		 std::string &detail)
		: out_(out), space_(space), detail_(detail), writeback_(out.fd()),
		  block_(std::size_t(std::max<off_t>(block, page_size))),
		  blocks_(new (std::nothrow) std::uint8_t[2 * block_]),
		  part_(blocks_.get(), block_), first_(blocks_.get() + block_, 0),
		  held_(page_size < block_ ? page_size : 0), at_(held_ != 0 ? 0 : off_t(page_size))
	{
	}
	bool allocated() const { return blocks_ != nullptr; }

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		const off_t end = static_cast<off_t>(off + pages.size());
		if (int code = space_.cover(end, end / 8)) {
			detail_ = reserving(end, out_, space_);
			return code;
		}
		// The pages come in order, each write where the last ended.
		if (off_t(off) != at_ + off_t(held_)) {
			detail_ = "writing the new file " + out_.name() + " out of order";
			return EINVAL;
		}
		if (held_ != 0) {
			const std::size_t take = std::min(pages.size(), block_ - held_);
			std::copy_n(pages.begin(), take, part_.begin() + long(held_));
			held_ += take;
			pages = pages.subspan(take);
			if (held_ < block_)
				return 0;
			if (int code = put_part())
				return code;
			at_ += off_t(block_);
		}
		const std::size_t whole = pages.size() / block_ * block_;
		if (int code = put(pages.first(whole), at_))
			return code;
		at_ += off_t(whole);
		held_ = pages.size() - whole;
		std::copy_n(pages.begin() + long(whole), held_, part_.begin());
		return 0;
	}

	// What is left of the last block, once the pages are done.
	int finish() { return held_ != 0 ? put_part() : 0; }
	// What follows the meta page in its block, for the meta page to take.
	std::span<const std::uint8_t> first(std::uint32_t page_size) const
	{
		return first_.subspan(std::min<std::size_t>(page_size, first_.size()));
	}

private:
	int put_part()
	{
		if (at_ != 0)
			return put(part_.first(held_), at_);
		std::copy_n(part_.begin(), held_, first_.data());
		first_ = std::span(first_.data(), held_);
		return 0;
	}

	int put(std::span<const std::uint8_t> bytes, off_t off)
	{
		if (bytes.empty())
			return 0;
		if (int code = sys::pwrite_full(out_.fd(), bytes.data(), bytes.size(), off)) {
			detail_ = "writing the new file " + out_.name();
			return code;
		}
		writeback_.written(off + off_t(bytes.size()));
		return 0;
	}

	const TempFile &out_;
	Space &space_;
	std::string &detail_;
	Writeback writeback_;
	const std::size_t block_;
	std::unique_ptr<std::uint8_t[]> blocks_;
	std::span<std::uint8_t> part_, first_; // a block begun; the meta page's
	std::size_t held_;		       // of part_
	off_t at_;			       // where part_ goes
};

// Every record is read in order, checked, and packed again as soon as it
// has passed; the first violation stops the rewrite.  Where the format does
// not record whether duplicates are sorted, sorted asks that they be
// checked and recorded.
int rewrite_records(const OpenedFile &in, const Meta &meta, bool sorted, const Buffers &bufs,
		    const TempFile &out, Space &space, Progress &progress, ContentSum *sum,
		    Meta &next, std::string &detail)
{
	const bool recorded = steps_of(meta.version).records_sorted_flag;
	const DupCheck dups = recorded && (meta.flags & FLAG_DUPS_SORTED) != 0 ? DupCheck::require
			      : !recorded && sorted			   ? DupCheck::require
									   : DupCheck::ignore;
	PageChecker checker(meta.version, meta.page_size, dups, bufs.last_key(), bufs.last_value());
	const off_t block = block_of(in);
	NewPages pages(out, space, meta.page_size,
		       std::min(block, off_t(bufs.output().size()) - off_t(meta.page_size)), detail);
	if (!pages.allocated()) {
		detail = "allocating the upgrade's buffers";
		return ENOMEM;
	}
	PagePacker packer(pages, meta.page_size, bufs.output());
	progress.doing("while rewriting the records of " + in.base);
	int code = scan_data_pages(
		reader_of(in, progress, detail, sum), meta, bufs.input(), checker,
		[&](const std::uint8_t *entry, std::size_t len) { return packer.add(entry, len); },
		detail);
	if (code == 0)
		code = packer.finish();
	if (code == 0)
		code = pages.finish();
	if (code != 0) {
		// The packer's one failure of its own.
		if (code == EFBIG && detail.empty())
			detail = "the new file would need more pages than a page number counts";
		return code;
	}

	next = meta;
	next.page_count = packer.page_count();
	if (!recorded)
		next.flags = sorted ? FLAG_DUPS_SORTED : 0;
	if ((code = space.trim(static_cast<off_t>(next.page_count) * meta.page_size))) {
		detail = "giving back the space the new file " + out.name() + " did not use";
		return code;
	}
	return write_meta(out, next, bufs.output(), detail, pages.first(meta.page_size));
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
		if (int code = progress.advance(off))
			return code;
	}
	return 0;
}

// The data pages go across untouched: shared already where the file system
// cloned them; otherwise copied by the kernel, and by hand where the kernel
// cannot copy.  The whole file goes, old meta page included, and the new one
// then takes its place: a range that starts at the file's beginning can be
// cloned whatever the page size, and copies much faster than one that
// starts inside the kernel's first page group.  Only its data goes: the
// kernel's copy writes a hole's zeros on some file systems, so the holes
// are stepped over, and the new file has them where the original has.
int copy_pages(const OpenedFile &in, const Meta &meta, bool cloned, const Buffers &bufs,
	       const TempFile &out, Progress &progress, Meta &written, std::string &detail)
{
	written = meta;
	if (cloned)
		return write_meta(out, written, bufs.output(), detail);

	progress.doing("while copying the data pages of " + in.base);
	const off_t size = static_cast<off_t>(meta.page_count) * meta.page_size;
	Writeback writeback(out.fd());
	bool by_hand = false;
	for (off_t at = 0; at < size;) {
		off_t off, end;
		if (int code = sys::next_data(in.fd.get(), at, size, off, end)) {
			detail = "reading " + in.base;
			return code;
		}
		if (by_hand && off < end) {
			if (int code = copy_by_hand(in, out, std::uint64_t(off), std::uint64_t(end), bufs,
						    writeback, progress, detail))
				return code;
			off = end;
		}
		while (off < end) {
			// Pieces no longer than the write-back's, so that the disk
			// starts while the kernel still copies.
			std::size_t want = static_cast<std::size_t>(
				std::min<off_t>(off_t(Writeback::CHUNK), end - off));
			std::size_t copied;
			int code = sys::copy_range(in.fd.get(), off, out.fd(), off, want, copied);
			if (sys::refused(Call::copy_range, code)) {
				by_hand = true;
				if ((code = copy_by_hand(in, out, std::uint64_t(off), std::uint64_t(end),
							 bufs, writeback, progress, detail)))
					return code;
				break;
			}
			if (code) {
				detail = "copying the data pages of " + in.base + " into the new file " +
					 out.name();
				return code;
			}
			if (copied == 0) {
				detail = "the file shrank while it was copied";
				return VESK_CORRUPT;
			}
			off += off_t(copied);
			writeback.written(off);
			if ((code = progress.advance(std::uint64_t(off))))
				return code;
		}
		at = end;
		if (int code = progress.advance(std::uint64_t(at)))
			return code;
	}
	// A hole at the end is a size, not a write.
	struct stat st;
	int code = sys::fstat(out.fd(), st);
	if (code == 0 && st.st_size < size)
		code = sys::truncate(out.fd(), size);
	if (code) {
		detail = "writing the new file " + out.name();
		return code;
	}
	return write_meta(out, written, bufs.output(), detail);
}

// A meta page written over a shared one needs room of its own (the file
// system copies the page first), and the copy-up where the swap makes one;
// the same judgment as the reservation's, and the check's.
int room_for_the_meta_page(const OpenedFile &in, const Meta &meta, const TempFile &out,
			   Owner &owner, std::string &detail)
{
	const off_t copy = out.swap_copies_up() ? in.st.st_size : 0;
	bool room;
	if (int code = has_room(out.fd(), owner, off_t(meta.page_size), 0, room, copy)) {
		detail = "looking at the free space of " + sys::path_of(in.dir.get());
		return code;
	}
	if (room)
		return 0;
	const std::string &quota = owner.quota_short();
	const std::string doing = "writing the meta page of the new file " + out.name();
	detail = !quota.empty() ? doing + ": " + quota : copy != 0 ? out.copy_up_short() : doing;
	return owner.short_code();
}

// The space the new file needs, before anything is written: about the
// original's size, reserved, more as the packing outgrows it and the rest
// given back at the end; or the data pages shared with the original where
// the file system clones (cloned), which takes none but room for the meta
// page, else exactly the file's size.
int reserve(const FormatSteps &steps, const OpenedFile &in, const Meta &meta,
	    const TempFile &out, Space &space, bool &cloned, std::string &detail)
{
	cloned = false;
	const off_t size = in.st.st_size;
	if (steps.room == FormatSteps::Room::the_size_or_a_clone) {
		int code = sys::clone(in.fd.get(), out.fd());
		if (code == 0) {
			cloned = true;
			return room_for_the_meta_page(in, meta, out, space.owner(), detail);
		}
		if (!sys::refused(Call::clone, code)) {
			detail = "sharing the data pages of " + in.base + " with the new file " + out.name();
			return code;
		}
	}
	if (steps.room == FormatSteps::Room::none)
		return 0;
	// The holes stay holes, in the copy and in the rewrite, whose records
	// lie in the data alone.
	off_t bytes = size;
	int code;
	if (steps.data == FormatSteps::Data::records) {
		if ((code = data_bytes(in.fd.get(), size, block_of(in), bytes))) {
			detail = "reading " + in.base;
			return code;
		}
		code = space.cover(bytes);
	} else
		code = space.cover_data(in.fd.get(), size, block_of(in), bytes);
	if (code != 0)
		detail = reserving(bytes, out, space);
	return code;
}

// The new file, from its space to its last page, whose meta page is written.
int fill(const FormatSteps &steps, const OpenedFile &in, const Meta &meta, bool sorted,
	 const Buffers &bufs, const TempFile &out, Progress &progress, ContentSum *sum,
	 Meta &written, std::string &detail)
{
	// Where the swap copies the original up first, its room must be there
	// as long as the new file's.
	Space space(out.fd(), Owner(in.st.st_uid, in.st.st_gid, false, out.project()),
		    out.swap_copies_up() ? in.st.st_size : 0,
		    steps.data == FormatSteps::Data::records);
	bool cloned;
	if (int code = reserve(steps, in, meta, out, space, cloned, detail))
		return code;
	return steps.data == FormatSteps::Data::records
		       ? rewrite_records(in, meta, sorted, bufs, out, space, progress, sum, written,
					 detail)
		       : copy_pages(in, meta, cloned, bufs, out, progress, written, detail);
}

} // namespace

int upgrade_file(const Name &name, std::uint32_t flags, Context &ctx, Outcome &outcome,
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
	// even once a fresh file's tick is waited out, its bytes can: summed as they are read (the meta page now, before its
	// buffer tells leftovers, the data pages as the rewrite scans them), or
	// read for this alone where the kernel copies them.
	ContentSum sum, *content = nullptr;
	// So that a retry after a crash is not refused for the room the crash
	// took.  A second name of the file itself, left where a rename was to
	// replace it, moves its change time as it goes: the file is opened
	// again.
	for (int pass = 0; pass < 2; pass++) {
		// Its lease and lock let go, to be taken again: the lock before
		// its record.
		in.lease.let_go();
		in.fd.reset();
		in = OpenedFile();
		int code = open_database(name, (ctx.locking ? HOLD_LOCK : 0) | HOLD_LEASE | WAIT_OUT_TICK,
					 bufs.input(), in, meta, detail);
		if (code)
			return code;
		sum = ContentSum();
		content = in.times_cannot_tell ? &sum : nullptr;
		if (content != nullptr && steps_of(meta.version).data == FormatSteps::Data::records &&
		    (code = sum_read(in.fd.get(), 0, bufs.input().first(meta.page_size), sum))) {
			detail = "reading " + in.base;
			return code;
		}
		if (!remove_leftovers(in, meta, bufs, ctx.names))
			break;
	}
	// A writer's open waits in the kernel while the lease is held: it is
	// looked for as the work goes, not only at the swap.
	struct Watch {
		Progress &progress;
		~Watch() { progress.unwatch(); }
	} watch{ctx.progress};
	ctx.progress.watch(detail, [&in, &detail] { return in.lease.kept(in.base, detail); });
	ctx.progress.start(static_cast<std::uint64_t>(in.st.st_size));
	const FormatSteps &steps = steps_of(meta.version);
	if (steps.data == FormatSteps::Data::none) {
		ctx.progress.finish();
		outcome = {meta, meta};
		return 0;
	}
	// A larger read-ahead where the file is not in memory yet; a file that
	// one read takes whole has nothing to gain.
	if (in.st.st_size > static_cast<off_t>(Buffers::IO_SIZE))
		sys::advise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	TempFile temp(in, UPGRADE_TAG, (flags & VESK_UPGRADE_DROP_HIDDEN) != 0);
	int code = temp.create(detail);
	// What the kernel copies or clones is not read: it is read for the sum
	// alone, before, so that a write after the sum shows at the swap,
	// whether the copy took it or not.
	ctx.progress.doing("while reading " + in.base + " for its checksum");
	if (code == 0 && content != nullptr && steps.data != FormatSteps::Data::records &&
	    (code = sum_file(in.fd.get(), bufs.input(), sum,
			     [&] { return ctx.progress.look(); })) &&
	    detail.empty())
		// Else the watch said why it stopped.
		detail = "reading " + in.base;
	Meta written;
	if (code == 0)
		code = fill(steps, in, meta, sorted, bufs, temp, ctx.progress, content, written,
			    detail);
	// Once swapped, the new file is the file: a stop can no longer undo it.
	ctx.progress.doing("before the new file replaced " + in.base);
	if (code == 0)
		code = temp.replace(content, bufs.input(), detail,
				    [&] { return ctx.progress.look(); });
	if (code != 0) {
		temp.discard(detail);
		if (temp.left_a_name() && ctx.names != nullptr)
			ctx.names->left(in.dir_st);
		return code;
	}
	ctx.progress.finish();
	outcome = {meta, written};
	return 0;
}

} // namespace vesk
