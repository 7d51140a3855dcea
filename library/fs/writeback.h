// Starts the write-back of a file written front to back every few MiB, so
// that the disk works while the upgrade still reads and computes, and the
// fsync at the end finds little left to write.
#ifndef VESK_FS_WRITEBACK_H
#define VESK_FS_WRITEBACK_H

#include <sys/types.h>

#include "fs/sys.h"

namespace vesk {

class Writeback {
public:
	// Large enough that the disk sees long runs, small enough that it starts
	// early.
	static constexpr off_t CHUNK = off_t(16) << 20;

	explicit Writeback(int fd) : fd_(fd) {}

	// Everything before end has been written.
	void written(off_t end)
	{
		if (end - started_ < CHUNK)
			return;
		sys::start_writeback(fd_, started_, end - started_);
		started_ = end;
	}

private:
	int fd_;
	off_t started_ = 0;
};

} // namespace vesk

#endif
