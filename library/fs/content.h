// The bytes of a file summed, for proving it unchanged where its times
// cannot: a write in the same tick of a coarse clock leaves them as they
// were; and the wait for that tick to pass, where it lets them prove it.
#ifndef VESK_FS_CONTENT_H
#define VESK_FS_CONTENT_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vesk {

// A hole counts by its length, not its bytes: a hole and zeros written in
// its place sum differently, and a hole costs no read.
class ContentSum {
public:
	// The next bytes of the file, in order.
	void add(std::span<const std::uint8_t> bytes);
	// The next length bytes of the file are a hole.
	void hole(std::uint64_t length) { pending_ += length; }
	bool operator==(const ContentSum &) const = default;

private:
	std::uint32_t crc_ = 0;
	std::uint64_t size_ = 0, holes_ = 0;
	std::uint64_t pending_ = 0; // of a hole not yet ended by data
};

// Is st, taken when the file was opened at the time now, one whose times
// could miss a write: a modification time of whole seconds (FAT, exFAT,
// ext4 with small inodes, many FUSE file systems) or less than two seconds
// old, within the tick a write may not move it out of.
bool times_cannot_tell(const struct stat &st, const struct timespec &now);

// Waiting out the tick, the cheaper proof where it serves: a file whose
// times have nanoseconds, on a file system that stamps them from this
// host's coarse clock with no cache between (not FUSE, not a network's),
// shows every write made once that clock has passed its modification
// time.  So where the clock has not passed it yet, the file at fd is looked
// at again (into st) once it has, waiting a tick for it, once, before a
// byte of it is read.  cannot_tell becomes false where the times then
// prove the file, true where the sum still must (written again meanwhile,
// a clock too coarse, or times ahead of it); elsewhere it is left as it
// was.  change_cannot_tell says, there, whether the change time is still
// within the tick, so that an attribute given meanwhile would not move it:
// a change alone (a link, a mode, an attribute, as a restore gives every
// file) is not waited for, the attributes are compared instead.
int wait_out_tick(int fd, struct stat &st, bool &cannot_tell, bool &change_cannot_tell);

// Sums the whole file at fd, its data read through buf, its holes by their
// length; look, where given, is asked as it goes, and a code it gives
// stops the sum.
int sum_file(int fd, std::span<std::uint8_t> buf, ContentSum &sum,
	     const std::function<int()> &look = nullptr);
// Sums bytes, read from fd at off, as sum_file() would: the parts that lie
// in holes by their length.
int sum_read(int fd, off_t off, std::span<const std::uint8_t> bytes, ContentSum &sum);

} // namespace vesk

#endif
