// The new content's file beside the original, until it replaces it.
#ifndef VESK_TEMP_FILE_H
#define VESK_TEMP_FILE_H

#include <sys/stat.h>

#include <string>

#include "sys.h"

namespace vesk {

class TempFile {
public:
	TempFile() = default;
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	// Removes the file unless it replaced the original.
	~TempFile();

	// Creates .BASE.vesk-upgrade.XXXXXX in the directory dirfd, readable
	// and writable by its owner only.
	int create(int dirfd, const std::string &base);
	int fd() const { return fd_.get(); }

	// Flushes the file, gives it original's owner, group and permission
	// bits, renames it over base and flushes the directory.
	int replace(const struct stat &original, const std::string &base);

private:
	int dirfd_ = -1;
	std::string name_;
	Fd fd_; // open until the file has replaced the original
};

} // namespace vesk

#endif
