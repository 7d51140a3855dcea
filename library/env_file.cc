#include "env_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

#include "format/env_record.h"
#include "fs/sys.h"
#include "vesk.h"

namespace vesk {
namespace {

std::string path_in(const std::string &home)
{
	return home + "/" + ENV_FILE;
}

} // namespace

int join_env_file(const std::string &home, bool panic_check)
{
	// Neither through a link nor blocking on a FIFO: whatever else is in
	// the file's place is no environment file, and is not opened.
	Fd fd;
	int code = sys::open(AT_FDCWD, path_in(home).c_str(),
			     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0, fd);
	if (code == ELOOP || code == ENXIO)
		return VESK_CORRUPT; // a link, or a socket
	if (code)
		return code;
	struct stat st;
	if ((code = sys::fstat(fd.get(), st)))
		return code;
	if (!S_ISREG(st.st_mode) || st.st_size != ENV_RECORD_SIZE)
		return VESK_CORRUPT;
	std::uint8_t bytes[ENV_RECORD_SIZE];
	std::size_t got;
	if ((code = sys::pread_full(fd.get(), bytes, sizeof bytes, 0, got)))
		return code;
	bool failed = false;
	if ((code = read_env_record({bytes, got}, failed)))
		return code;
	return failed && panic_check ? VESK_ENV_FAILED : 0;
}

int ensure_env_file(const std::string &home, bool create, mode_t mode)
{
	const std::string path = path_in(home);
	struct stat st;
	int code = sys::stat(AT_FDCWD, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
	if (code != ENOENT)
		return code;
	if (!create)
		return ENOENT;

	Fd fd;
	code = sys::open(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd);
	if (code == EEXIST)
		return 0; // another process made it meanwhile
	if (code)
		return code;
	std::uint8_t bytes[ENV_RECORD_SIZE];
	write_env_record(bytes);
	// The mode is set afterwards so that the umask does not narrow it.
	code = sys::pwrite_full(fd.get(), bytes, sizeof bytes, 0);
	if (code == 0)
		code = sys::fchmod(fd.get(), mode);
	if (code)
		sys::unlink(AT_FDCWD, path.c_str());
	return code;
}

} // namespace vesk
