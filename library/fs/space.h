// Keeps the space a new file needs reserved ahead of its writes, so that a
// file system without room fails the upgrade at once, with nothing written,
// instead of filling up under everything else that writes there.
#ifndef VESK_FS_SPACE_H
#define VESK_FS_SPACE_H

#include <sys/types.h>

namespace vesk {

// Is there room for bytes more on the file system of fd, besides what the
// caller may free (extra)?  As much as the file system gives this caller:
// root may take the blocks it keeps back from others.
int has_room(int fd, off_t bytes, off_t extra, bool &room);

class Space {
public:
	explicit Space(int fd) : fd_(fd) {}

	// Before data up to end is written: reserves at least that much (the
	// file's size grows with it), and when it must grow, growth more, so
	// that a rewrite that outgrows its first guess asks now and then.
	// Where the file system cannot reserve, its free space must hold what
	// is still to be written.  ENOSPC where there is no room.
	int cover(off_t end, off_t growth = 0);
	// The file's content ends at end: gives back what was reserved past it.
	int trim(off_t end);
	// Is what cover() covers taken from the free space already, or only
	// compared with it?
	bool reserves() const { return !unsupported_; }

private:
	int fd_;
	off_t reserved_ = 0;
	bool unsupported_ = false; // the file system reserves nothing
};

} // namespace vesk

#endif
