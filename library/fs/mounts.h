// What the mount table says of the mount a file was reached through: the
// facts of a file system that no system call on the file itself tells.
#ifndef VESK_FS_MOUNTS_H
#define VESK_FS_MOUNTS_H

#include <sys/stat.h>

#include <string>

namespace vesk {

struct Mount {
	std::string type;	  // "ext4", "fuseblk", "fuse.fusefat", "overlay"
	std::string source;	  // the device or whatever the mount names there
	std::string root = "";	  // of the file system, that the mount shows
	std::string point = "";	  // where it is mounted
	std::string options = ""; // the file system's own: "rw,upperdir=/u,..."
};

// The mount fd was reached through, from /proc/self/mountinfo.
int mount_of(int fd, Mount &out);

// FAT and exFAT, in the kernel or through FUSE: they keep no extended
// attributes, ACL or owner, so that a file there carries none.  A FUSE
// block device mount says no more than "fuseblk"; its device's boot sector
// tells, where the caller may read it.
bool holds_no_attributes(const Mount &m);

// Overlay file systems through FUSE, where a rename or an exchange copies
// an original that lies in a lower layer up in full, only to have it
// removed.  (The kernel's overlay does so for an exchange or a link alone.)
bool copies_up(const Mount &m);

// Does the kernel's overlay m show the file st, named base in the
// directory dir, from its upper layer, where it stays (an exchange copies
// nothing up)?  The upper layer's own file must be there under the same
// name and show the same size, times, owner and mode; false where it
// cannot be looked at (a layer out of this process's sight).
bool in_upper_layer(const Mount &m, int dir, const std::string &base, const struct stat &st);

} // namespace vesk

#endif
