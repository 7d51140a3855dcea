// The new content's file beside the original, until it takes the
// original's place.
#ifndef VESK_FS_TEMP_FILE_H
#define VESK_FS_TEMP_FILE_H

#include <string>

#include "fs/fd.h"
#include "fs/inode_flags.h"
#include "fs/open_file.h"

namespace vesk {

class TempFile {
public:
	// The file goes beside original, which must outlive it.
	explicit TempFile(const OpenedFile &original) : original_(original) {}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	// Removes what is left under the temporary name, where discard() was
	// not called (an exception).
	~TempFile();

	// Refuses an original that cannot be replaced (immutable, append-only),
	// then creates .BASE.vesk-upgrade.XXXXXX (.vesk-upgrade.XXXXXX where that
	// name is too long), readable and writable by its owner only, with the
	// original's flags that act on data written later.
	int create(std::string &why);
	int fd() const { return fd_.get(); }
	const std::string &name() const { return name_; }

	// Gives the file what the original has besides its bytes (owner and
	// group, extended attributes, access ACL, permission bits, flags), and
	// makes sure it kept them.
	int carry(std::string &why);

	// carry(), then flushes the file and swaps it with the original, unless
	// that changed since it was opened (VESK_CHANGED): the two are
	// exchanged, the original is checked once more under the temporary
	// name and exchanged back if it changed after all, else removed; then
	// the directory is flushed.  A file system that cannot exchange gets a
	// plain rename after the check.
	int replace(std::string &why);

	// After a failure: removes whatever is under the temporary name, and
	// says so in why where it cannot (and returns the code).
	int discard(std::string &why);

private:
	// The swap with the original, and the directory's flush.
	int swap(std::string &why);

	const OpenedFile &original_;
	std::string name_;
	bool named_ = false; // something of ours is under name_
	Fd fd_;
	InodeFlags wanted_, flags_; // the original's, and the new file's
};

} // namespace vesk

#endif
