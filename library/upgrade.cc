// Format 1 is rewritten record by record; format 2 gets a new meta page and
// its data pages as they are; format 3 is left alone.  Either way the new
// file replaces the original only once it is complete and on disk.
#include "upgrade.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "format/meta.h"
#include "format/packer.h"
#include "format/page_check.h"
#include "format/scan.h"
#include "fs/sys.h"
#include "fs/temp_file.h"
#include "fs/writeback.h"
#include "leftovers.h"
#include "open_database.h"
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

int write_meta(const TempFile &out, Meta meta, std::span<std::uint8_t> page, std::string &why)
{
	meta.version = CURRENT_VERSION;
	if (int code = new_file_id(meta)) {
		why = "drawing the new file's id";
		return code;
	}
	write_meta_v3(meta, page.data());
	if (int code = sys::pwrite_full(out.fd(), page.data(), meta.page_size, 0)) {
		why = "writing the meta page of the new file " + out.name();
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
	NewPages(const TempFile &out, Space &space, std::string &why)
		: out_(out), space_(space), why_(why), writeback_(out.fd())
	{
	}

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		const off_t end = static_cast<off_t>(off + pages.size());
		if (int code = space_.cover(end, end / 8)) {
			why_ = reserving(end, out_);
			return code;
		}
		if (int code = sys::pwrite_full(out_.fd(), pages.data(), pages.size(), off_t(off))) {
			why_ = "writing the new file " + out_.name();
			return code;
		}
		writeback_.written(end);
		return 0;
	}

private:
	const TempFile &out_;
	Space &space_;
	std::string &why_;
	Writeback writeback_;
};

// Every record is read in order, checked, and packed again as soon as it
// has passed; the first violation stops the rewrite.
int rewrite_v1(const OpenedFile &in, const Meta &meta, std::uint32_t flags,
	       const Buffers &bufs, const TempFile &out, Progress &progress, ContentSum *sum,
	       std::string &why)
{
	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	PageChecker checker(1, meta.page_size, sorted ? DupCheck::require : DupCheck::ignore,
			    bufs.last_key(), bufs.last_value());
	Space space(out.fd());
	if (int code = reserve_v1(in, out, space, why))
		return code;
	NewPages pages(out, space, why);
	PagePacker packer(pages, meta.page_size, bufs.output());
	int code = scan_data_pages(
		reader_of(in, progress, why, sum), meta, bufs.input(), checker,
		[&](const std::uint8_t *entry, std::size_t len) { return packer.add(entry, len); },
		why);
	if (code == 0)
		code = packer.finish();
	if (code != 0) {
		// The packer's one failure of its own.
		if (code == EFBIG && why.empty())
			why = "the new file would need more pages than a page number counts";
		return code;
	}

	Meta next = meta;
	next.page_count = packer.page_count();
	next.flags = sorted ? FLAG_DUPS_SORTED : 0;
	if ((code = space.trim(static_cast<off_t>(next.page_count) * meta.page_size))) {
		why = "giving back the space the new file " + out.name() + " did not use";
		return code;
	}
	return write_meta(out, next, bufs.output(), why);
}

int copy_by_hand(const OpenedFile &in, const TempFile &out, std::uint64_t off,
		 std::uint64_t end, const Buffers &bufs, Writeback &writeback, Progress &progress,
		 std::string &why)
{
	const std::span<std::uint8_t> buf = bufs.input();
	while (off < end) {
		std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - off));
		std::size_t got;
		if (int code = sys::pread_full(in.fd.get(), buf.data(), want, static_cast<off_t>(off),
					       got)) {
			why = "reading " + in.base;
			return code;
		}
		if (got < want) {
			why = "the file shrank while it was copied";
			return VESK_CORRUPT;
		}
		if (int code = sys::pwrite_full(out.fd(), buf.data(), want, static_cast<off_t>(off))) {
			why = "writing the new file " + out.name();
			return code;
		}
		off += want;
		writeback.written(static_cast<off_t>(off));
		progress.advance(off);
	}
	return 0;
}

// Any of these says the kernel cannot do it for these two files.
bool refused(int code)
{
	return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL ||
	       code == ENOTTY;
}

// The data pages go across untouched: shared with the original where the
// file system clones, which takes no space; otherwise copied by the kernel
// into space reserved for exactly the file, and by hand where the kernel
// cannot copy either.  The whole file goes, old meta page included, and the
// new one then takes its place: a range that starts at the file's beginning
// can be cloned whatever the page size, and copies much faster than one
// that starts inside the kernel's first page group.
int rewrite_v2(const OpenedFile &in, const Meta &meta, const Buffers &bufs, const TempFile &out,
	       Progress &progress, std::string &why)
{
	Space space(out.fd());
	bool cloned;
	if (int code = share_or_reserve_v2(in, meta, out, space, cloned, why))
		return code;
	if (cloned)
		return write_meta(out, meta, bufs.output(), why);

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
		if (refused(code)) {
			if ((code = copy_by_hand(in, out, off, size, bufs, writeback, progress, why)))
				return code;
			break;
		}
		if (code) {
			why = "copying the data pages of " + in.base + " into the new file " + out.name();
			return code;
		}
		if (copied == 0) {
			why = "the file shrank while it was copied";
			return VESK_CORRUPT;
		}
		off += copied;
		writeback.written(static_cast<off_t>(off));
		progress.advance(off);
	}
	return write_meta(out, meta, bufs.output(), why);
}

} // namespace

int reserve_v1(const OpenedFile &in, const TempFile &out, Space &space, std::string &why)
{
	// The new file is about the original's size: that is reserved before
	// anything is written, more as the packing outgrows it, and the rest
	// given back at the end.
	if (int code = space.cover(in.st.st_size)) {
		why = reserving(in.st.st_size, out);
		return code;
	}
	return 0;
}

int share_or_reserve_v2(const OpenedFile &in, const Meta &meta, const TempFile &out,
			Space &space, bool &cloned, std::string &why)
{
	int code = sys::clone(in.fd.get(), out.fd());
	cloned = code == 0;
	if (cloned)
		return 0;
	if (!refused(code)) {
		why = "sharing the data pages of " + in.base + " with the new file " + out.name();
		return code;
	}
	const off_t size = static_cast<off_t>(meta.page_count) * meta.page_size;
	if ((code = space.cover(size)))
		why = reserving(size, out);
	return code;
}

int upgrade_file(const std::string &path, std::uint32_t flags, Context &ctx,
		 std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(ctx.pool)) {
		detail = "allocating the upgrade's buffers";
		return code;
	}
	const Buffers &bufs = lease.get();

	OpenedFile in;
	Meta meta;
	if (int code = open_database(path, ctx.locking, bufs.input(), in, meta, detail))
		return code;
	ctx.progress.start(static_cast<std::uint64_t>(in.st.st_size));
	// Where times cannot tell whether the original was written meanwhile,
	// its bytes can: summed as they are read (the meta page now, the data
	// pages as the rewrite scans them), or read for this alone where the
	// kernel copies them.
	ContentSum sum, *content = in.times_cannot_tell ? &sum : nullptr;
	if (content != nullptr && meta.version == 1)
		sum.add(bufs.input().first(meta.page_size));
	// So that a retry after a crash is not refused for the room the crash
	// took.
	remove_leftovers(in, meta, bufs, ctx.names);
	if (meta.version == CURRENT_VERSION) {
		ctx.progress.finish();
		return 0;
	}
	// A larger read-ahead where the file is not in memory yet; a file that
	// one read takes whole has nothing to gain.
	if (in.st.st_size > static_cast<off_t>(Buffers::IO_SIZE))
		sys::advise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

	TempFile temp(in);
	int code = temp.create(detail);
	if (code == 0)
		code = meta.version == 1
			       ? rewrite_v1(in, meta, flags, bufs, temp, ctx.progress, content, detail)
			       : rewrite_v2(in, meta, bufs, temp, ctx.progress, detail);
	if (code == 0 && content != nullptr && meta.version != 1 &&
	    (code = sum_file(in.fd.get(), bufs.input(), sum)))
		detail = "reading " + in.base;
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
