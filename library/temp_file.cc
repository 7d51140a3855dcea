#include "temp_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

namespace vesk {

// Names taken by a crashed run or a concurrent one are passed over, but not
// forever.
constexpr int MAX_NAME_TRIES = 100;

int TempFile::create(int dirfd, const std::string &base)
{
	static const char letters[] =
		"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	for (int i = 0; i < MAX_NAME_TRIES; i++) {
		std::uint8_t bytes[6];
		if (int code = sys::random(bytes, sizeof bytes))
			return code;
		std::string name = "." + base + ".vesk-upgrade.";
		for (std::uint8_t b : bytes)
			name += letters[b % (sizeof letters - 1)];
		int code = sys::open_at(dirfd, name.c_str(),
					O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd_);
		if (code == EEXIST)
			continue;
		if (code)
			return code;
		dirfd_ = dirfd;
		name_ = std::move(name);
		return 0;
	}
	return EEXIST;
}

int TempFile::replace(const struct stat &original, const std::string &base)
{
	if (int code = sys::fsync(fd_.get()))
		return code;
	// Only a process that may not give the file away is excused.
	int code = sys::fchown(fd_.get(), original.st_uid, original.st_gid);
	if (code && code != EPERM)
		return code;
	if (int code = sys::fchmod(fd_.get(), original.st_mode & 07777))
		return code;
	if (int code = sys::rename_at(dirfd_, name_.c_str(), dirfd_, base.c_str()))
		return code;
	fd_.reset();
	// The file is in its place now; a failed flush is still reported, since
	// the rename may not survive a crash.
	return sys::fsync(dirfd_);
}

TempFile::~TempFile()
{
	if (fd_.valid())
		sys::unlink_at(dirfd_, name_.c_str());
}

} // namespace vesk
