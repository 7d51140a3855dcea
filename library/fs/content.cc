/*
 * Sums a file's bytes into a running CRC-32 and length, and tells from a stat whether its times
 * alone could miss a write.
 */
#include "fs/content.h"

#include <libdeflate.h>

#include "fs/sys.h"

namespace vesk {

void ContentSum::add(std::span<const std::uint8_t> bytes)
{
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

int sum_file(int fd, std::span<std::uint8_t> buf, ContentSum &sum)
{
	sum = ContentSum{};
	for (off_t off = 0;;) {
		std::size_t got = 0;
		if (int code = sys::pread_full(fd, buf.data(), buf.size(), off, got))
			return code;
		sum.add(buf.first(got));
		// A file that exactly fills buf takes a second, empty read to end; buf must not be empty,
		// or this never holds.
		if (got < buf.size())
			return 0;
		off += static_cast<off_t>(got);
	}
}

} // namespace vesk
