// The new content's file beside the original, until it replaces it.
#ifndef VESK_FS_TEMP_FILE_H
#define VESK_FS_TEMP_FILE_H

#include <string>

#include "fs/fd.h"
#include "fs/open_file.h"

namespace vesk {

class TempFile {
public:
	// The file goes beside original, which must outlive it.
	explicit TempFile(const OpenedFile &original) : original_(original) {}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	// Removes the file where discard() was not called and it did not
	// replace the original (an exception).
	~TempFile();

	// Creates .BASE.vesk-upgrade.XXXXXX (.vesk-upgrade.XXXXXX where that
	// name is too long), readable and writable by its owner only, with the
	// original's inode flags that act on data written later.
	int create(std::string &why);
	int fd() const { return fd_.get(); }

	// Gives the file what the original has besides its bytes (owner and
	// group, extended attributes, access ACL, permission bits, inode
	// flags), flushes it, and renames it over the original unless that
	// changed since it was opened (VESK_CHANGED); then flushes the
	// directory.
	int replace(std::string &why);

	// After a failure: removes the file, and says so in why where it
	// cannot.
	void discard(std::string &why);

private:
	const OpenedFile &original_;
	std::string name_;
	Fd fd_;		       // open until the file has replaced the original
	int flags_ = 0;	       // the file's inode flags
	int wanted_flags_ = 0; // the original's
};

} // namespace vesk

#endif
