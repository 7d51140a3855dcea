#include "fs/content.h"

#include <libdeflate.h>
#include <linux/magic.h>

#include <algorithm>
#include <limits>

#include "fs/sys.h"

namespace vesk {
namespace {

// Longer than a clock's tick of 100 Hz, the coarsest Linux has, is not
// worth waiting for.
constexpr std::int64_t MAX_TICK_NS = 10'000'000;
// A tick the kernel is late to show is waited for, up to this many in all.
constexpr int MAX_WAIT_TICKS = 3;

std::int64_t ns_of(const struct timespec &t)
{
	return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// File systems of this host that stamp times to the nanosecond from its
// coarse clock; ext2 and ext3 share ext4's number, and their whole seconds
// show.
bool stamps_from_this_clock(long type)
{
	switch (static_cast<unsigned long>(type)) {
	case EXT4_SUPER_MAGIC:
	case XFS_SUPER_MAGIC:
	case BTRFS_SUPER_MAGIC:
	case TMPFS_MAGIC:
	case F2FS_SUPER_MAGIC:
		return true;
	default:
		return false;
	}
}

} // namespace

void ContentSum::add(std::span<const std::uint8_t> bytes)
{
	if (bytes.empty())
		return;
	// Where a hole ended, its length goes into the sum.
	if (pending_ != 0) {
		std::uint8_t length[8];
		for (int i = 0; i < 8; i++)
			length[i] = static_cast<std::uint8_t>(pending_ >> (8 * i));
		crc_ = libdeflate_crc32(crc_, length, sizeof length);
		holes_ += pending_;
		pending_ = 0;
	}
	crc_ = libdeflate_crc32(crc_, bytes.data(), bytes.size());
	size_ += bytes.size();
}

bool times_cannot_tell(const struct stat &st, const struct timespec &now)
{
	constexpr std::int64_t TICK_NS = 2'000'000'000;
	// Negative when the modification time lies ahead of now, which then counts as too recent.
	const std::int64_t age = (std::int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
				 (now.tv_nsec - st.st_mtim.tv_nsec);
	return st.st_mtim.tv_nsec == 0 || age < TICK_NS;
}

int wait_out_tick(int fd, struct stat &st, bool &cannot_tell, bool &change_cannot_tell)
{
	if (st.st_mtim.tv_nsec == 0)
		return 0;
	struct timespec res, now;
	if (int code = sys::clock_now(CLOCK_REALTIME_COARSE, now))
		return code;
	// Times the clock has passed, which prove the file already: nothing
	// to learn of its file system.
	if (!cannot_tell && ns_of(st.st_ctim) < ns_of(now))
		return 0;
	struct statfs fs;
	if (int code = sys::fstatfs(fd, fs))
		return code;
	if (!stamps_from_this_clock(fs.f_type))
		return 0;
	if (int code = sys::clock_res(CLOCK_REALTIME_COARSE, res))
		return code;
	const std::int64_t tick = ns_of(res), last = ns_of(st.st_mtim);
	if (last < ns_of(now)) {
		cannot_tell = false;
		change_cannot_tell = ns_of(st.st_ctim) >= ns_of(now);
		return 0;
	}
	cannot_tell = change_cannot_tell = true;
	// Times ahead of the clock by more than a tick: a clock set back, or
	// times not stamped by this one.
	if (tick > MAX_TICK_NS || last - ns_of(now) > tick)
		return 0;
	// The coarse clock shows its last tick: the next is a tick on, and the
	// kernel, its timer asleep with the processor, may be late to show it.
	const std::int64_t give_up = ns_of(now) + MAX_WAIT_TICKS * tick;
	for (std::int64_t until = ns_of(now) + tick; ns_of(now) <= last; until += tick / 16) {
		if (until > give_up)
			return 0;
		const struct timespec at = {static_cast<time_t>(until / 1'000'000'000),
					    static_cast<long>(until % 1'000'000'000)};
		if (int code = sys::sleep_until(CLOCK_REALTIME, at))
			return code;
		if (int code = sys::clock_now(CLOCK_REALTIME_COARSE, now))
			return code;
	}
	// Whatever was written up to now is in the bytes still to be read; a
	// write from now on stamps a time past last, unless one already did.
	if (int code = sys::fstat(fd, st))
		return code;
	cannot_tell = ns_of(st.st_mtim) >= ns_of(now);
	change_cannot_tell = ns_of(st.st_ctim) >= ns_of(now);
	return 0;
}

int sum_file(int fd, std::span<std::uint8_t> buf, ContentSum &sum,
	     const std::function<int()> &look)
{
	sum = ContentSum{};
	struct stat st;
	if (int code = sys::fstat(fd, st))
		return code;
	// Past the size it had, whatever the file grew by is read as it comes.
	for (off_t off = 0;;) {
		off_t start, stop;
		if (int code = sys::next_data(fd, off, st.st_size, start, stop))
			return code;
		sum.hole(static_cast<std::uint64_t>(start - off));
		if (start >= st.st_size)
			stop = std::numeric_limits<off_t>::max();
		for (off = start; off < stop;) {
			const std::size_t want = static_cast<std::size_t>(
				std::min<off_t>(static_cast<off_t>(buf.size()), stop - off));
			std::size_t got = 0;
			if (int code = sys::pread_full(fd, buf.data(), want, off, got))
				return code;
			sum.add(buf.first(got));
			off += static_cast<off_t>(got);
			if (look)
				if (int code = look())
					return code;
			if (got < want)
				return 0;
		}
	}
}

int sum_read(int fd, off_t off, std::span<const std::uint8_t> bytes, ContentSum &sum)
{
	const off_t end = off + static_cast<off_t>(bytes.size());
	for (off_t at = off; at < end;) {
		off_t start, stop;
		if (int code = sys::next_data(fd, at, end, start, stop))
			return code;
		sum.hole(static_cast<std::uint64_t>(start - at));
		sum.add(bytes.subspan(static_cast<std::size_t>(start - off),
				      static_cast<std::size_t>(stop - start)));
		at = stop;
	}
	return 0;
}

} // namespace vesk
