#include "fs/content.h"

#include <libdeflate.h>

#include <algorithm>
#include <limits>

#include "fs/sys.h"

namespace vesk {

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
	const std::int64_t age = (std::int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1'000'000'000 +
				 (now.tv_nsec - st.st_mtim.tv_nsec);
	return st.st_mtim.tv_nsec == 0 || age < TICK_NS;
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
