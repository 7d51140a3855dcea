// The bytes of a file summed, for proving it unchanged where its times
// cannot: a write in the same tick of a coarse clock leaves them as they
// were.
#ifndef VESK_FS_CONTENT_H
#define VESK_FS_CONTENT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk {

class ContentSum {
public:
	// The next bytes of the file, in order.
	void add(std::span<const std::uint8_t> bytes);
	bool operator==(const ContentSum &) const = default;

private:
	std::uint32_t crc_ = 0;
	std::uint64_t size_ = 0;
};

// Is st, taken when the file was opened at the time now, one whose times
// could miss a write: a modification time of whole seconds (FAT, exFAT,
// ext4 with small inodes, many FUSE file systems) or less than two seconds
// old, within the tick a write may not move it out of.
bool times_cannot_tell(const struct stat &st, const struct timespec &now);

// Sums the whole file at fd, read through buf.
int sum_file(int fd, std::span<std::uint8_t> buf, ContentSum &sum);

} // namespace vesk

#endif
