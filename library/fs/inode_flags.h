// The flags a user sets on a file, carried from the original to the new
// file: chattr's inode flags, and where the file system has them
// (FS_IOC_FSGETXATTR) its extended flags, project id and extent size
// hints.
#ifndef VESK_FS_INODE_FLAGS_H
#define VESK_FS_INODE_FLAGS_H

#include <linux/fs.h>

#include <string>

namespace vesk {

struct InodeFlags {
	int flags = 0;
	bool has_fsx = false;
	struct fsxattr fsx = {};
};

int read_inode_flags(int fd, InodeFlags &out);

// Are the flags a user sets the same in a and b?  What a file system
// records of its own (extents, inline data) may differ between two files
// with the same settings, an original and its copy in an overlay's upper
// layer say.
bool same_settings(const InodeFlags &a, const InodeFlags &b);

// EPERM, naming the flag, for a file marked immutable or append-only: it
// cannot be replaced, so nothing is to be made for it.
int refuse_unreplaceable(const InodeFlags &original, std::string &detail);

// Those that act on data as it is written (no copy-on-write, compression,
// direct access, the extent size hints) go on while the file is empty; the
// rest once it is written, so that synchronous updates do not slow the
// writing.
enum class Phase { before_write, after_write };

// Makes the flags of phase on fd (now says what it has) the original's:
// added where it has them, cleared where the new file inherited them and
// the original has not.  A flag the file system does not keep is
// EOPNOTSUPP; detail names the flag.
int carry_flags(int fd, const InodeFlags &original, InodeFlags &now, Phase phase,
		std::string &detail);

} // namespace vesk

#endif
