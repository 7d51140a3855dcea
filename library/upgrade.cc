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
#include "fs/space.h"
#include "fs/sys.h"
#include "fs/temp_file.h"
#include "fs/writeback.h"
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

int write_meta(int fd, Meta meta, std::span<std::uint8_t> page)
{
	meta.version = CURRENT_VERSION;
	if (int code = new_file_id(meta))
		return code;
	write_meta_v3(meta, page.data());
	return sys::pwrite_full(fd, page.data(), meta.page_size, 0);
}

// The packed pages go into space reserved before each write, a little more
// than needed where the pages outgrow it (the header grew), so as to ask
// now and then rather than at every write; their write-back starts as they
// come.
class NewPages final : public PageSink {
public:
	NewPages(int fd, Space &space) : fd_(fd), space_(space), writeback_(fd) {}

	int write(std::span<const std::uint8_t> pages, std::uint64_t off) override
	{
		const off_t end = static_cast<off_t>(off + pages.size());
		if (int code = space_.cover(end, end / 8))
			return code;
		if (int code = sys::pwrite_full(fd_, pages.data(), pages.size(), off_t(off)))
			return code;
		writeback_.written(end);
		return 0;
	}

private:
	int fd_;
	Space &space_;
	Writeback writeback_;
};

// Every record is read in order, checked, and packed again as soon as it
// has passed; the first violation stops the rewrite.
int rewrite_v1(const OpenedFile &in, const Meta &meta, std::uint32_t flags,
	       const Buffers &bufs, int out)
{
	const bool sorted = (flags & VESK_UPGRADE_SORTED_DUPS) != 0;
	PageChecker checker(1, meta.page_size, sorted ? DupCheck::require : DupCheck::ignore,
			    bufs.last_key(), bufs.last_value());
	// The new file is about the original's size: that is reserved before
	// anything is written, more as the packing outgrows it, and the rest
	// given back at the end.
	Space space(out);
	if (int code = space.cover(in.st.st_size))
		return code;
	NewPages pages(out, space);
	PagePacker packer(pages, meta.page_size, bufs.output());
	if (int code = scan_data_pages(reader_of(in.fd.get()), meta, bufs.input(), checker,
				       [&](const std::uint8_t *entry, std::size_t len) {
					       return packer.add(entry, len);
				       }))
		return code;
	if (int code = packer.finish())
		return code;

	Meta next = meta;
	next.page_count = packer.page_count();
	next.flags = sorted ? FLAG_DUPS_SORTED : 0;
	if (int code = space.trim(static_cast<off_t>(next.page_count) * meta.page_size))
		return code;
	return write_meta(out, next, bufs.output());
}

int copy_by_hand(int in, int out, std::uint64_t off, std::uint64_t end,
		 const Buffers &bufs, Writeback &writeback)
{
	const std::span<std::uint8_t> buf = bufs.input();
	while (off < end) {
		std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - off));
		std::size_t got;
		if (int code = sys::pread_full(in, buf.data(), want, static_cast<off_t>(off), got))
			return code;
		if (got < want)
			return VESK_CORRUPT;
		if (int code = sys::pwrite_full(out, buf.data(), want, static_cast<off_t>(off)))
			return code;
		off += want;
		writeback.written(static_cast<off_t>(off));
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
int rewrite_v2(const OpenedFile &in, const Meta &meta, const Buffers &bufs, int out)
{
	int code = sys::clone(in.fd.get(), out);
	if (code == 0)
		return write_meta(out, meta, bufs.output());
	if (!refused(code))
		return code;

	const std::uint64_t size = static_cast<std::uint64_t>(meta.page_count) * meta.page_size;
	Space space(out);
	if ((code = space.cover(static_cast<off_t>(size))))
		return code;
	Writeback writeback(out);
	std::uint64_t off = 0;
	while (off < size) {
		// Pieces no longer than the write-back's, so that the disk
		// starts while the kernel still copies.
		std::size_t want = static_cast<std::size_t>(
			std::min<std::uint64_t>(Writeback::CHUNK, size - off));
		std::size_t copied;
		code = sys::copy_range(in.fd.get(), static_cast<off_t>(off), out,
				       static_cast<off_t>(off), want, copied);
		if (refused(code)) {
			if ((code = copy_by_hand(in.fd.get(), out, off, size, bufs, writeback)))
				return code;
			break;
		}
		if (code)
			return code;
		if (copied == 0)
			return VESK_CORRUPT;
		off += copied;
		writeback.written(static_cast<off_t>(off));
	}
	return write_meta(out, meta, bufs.output());
}

} // namespace

int upgrade_file(const std::string &path, std::uint32_t flags, bool locking,
		 BufferPool *pool, std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(pool))
		return code;
	const Buffers &bufs = lease.get();

	OpenedFile in;
	Meta meta;
	if (int code = open_database(path, locking, bufs.input(), in, meta))
		return code;
	if (meta.version == CURRENT_VERSION)
		return 0;
	// A larger read-ahead where the file is not in memory yet; a file that
	// one read takes whole has nothing to gain.
	if (in.st.st_size > static_cast<off_t>(Buffers::IO_SIZE))
		sys::advise(in.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

	TempFile temp(in);
	int code = temp.create(detail);
	if (code == 0)
		code = meta.version == 1 ? rewrite_v1(in, meta, flags, bufs, temp.fd())
					 : rewrite_v2(in, meta, bufs, temp.fd());
	if (code == 0)
		code = temp.replace(detail);
	if (code != 0)
		temp.discard(detail);
	return code;
}

} // namespace vesk
