// A file's extended attributes (ACLs among them) as one value, to tell
// whether any changed, and those a file system keeps without listing them.
#ifndef VESK_FS_XATTRS_H
#define VESK_FS_XATTRS_H

#include <map>
#include <string>

namespace vesk {

struct Xattrs {
	// false where the file system refuses to list any: it holds none, or
	// hides what it holds.
	bool listed = true;
	std::map<std::string, std::string> values;
	bool operator==(const Xattrs &) const = default;
};

// Every attribute of fd that the caller may read, and, where unlisted, those
// of the attributes that file systems keep without listing them (only FUSE
// ones do).  An attribute that goes while it is read is left out.
int read_xattrs(int fd, bool unlisted, Xattrs &out);

// Gives to the attributes that the file system keeps without listing them
// (ntfs-3g's system.ntfs_attrib_be), where from (whose attributes are
// from_set) has them and to has another value; failed names one that
// failed.
int carry_unlisted(const Xattrs &from_set, int to, std::string &failed);

} // namespace vesk

#endif
