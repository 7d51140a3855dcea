// 16 bytes: "VENV", then little-endian u32 version 1, u32 flags (0x1: a
// process died with the environment in use), u32 0.
#include "env_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "format.h"
#include "sys.h"
#include "vesk.h"

namespace vesk {
namespace {

constexpr std::size_t SIZE = 16;
constexpr std::uint32_t VERSION = 1;
constexpr std::uint32_t FLAG_FAILED = 0x1;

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
	int code = sys::open(path_in(home).c_str(),
			     O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0, fd);
	if (code == ELOOP || code == ENXIO)
		return VESK_CORRUPT; // a link, or a socket
	if (code)
		return code;
	struct stat st;
	if (int code = sys::fstat(fd.get(), st))
		return code;
	if (!S_ISREG(st.st_mode) || st.st_size != SIZE)
		return VESK_CORRUPT;
	std::uint8_t bytes[SIZE];
	std::size_t got;
	if (int code = sys::pread_full(fd.get(), bytes, SIZE, 0, got))
		return code;
	std::uint32_t flags = get32(bytes + 8);
	if (got != SIZE || std::memcmp(bytes, "VENV", 4) != 0 ||
	    get32(bytes + 4) != VERSION || (flags & ~FLAG_FAILED) != 0 ||
	    get32(bytes + 12) != 0)
		return VESK_CORRUPT;
	if ((flags & FLAG_FAILED) != 0 && panic_check)
		return VESK_ENV_FAILED;
	return 0;
}

int ensure_env_file(const std::string &home, bool create, mode_t mode)
{
	const std::string path = path_in(home);
	struct stat st;
	int code = sys::lstat(path.c_str(), st);
	if (code != ENOENT)
		return code;
	if (!create)
		return ENOENT;

	Fd fd;
	code = sys::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, fd);
	if (code == EEXIST)
		return 0; // another process made it meanwhile
	if (code)
		return code;
	std::uint8_t bytes[SIZE] = {'V', 'E', 'N', 'V'};
	put32(bytes + 4, VERSION);
	// The mode is set afterwards so that the umask does not narrow it.
	code = sys::pwrite_full(fd.get(), bytes, SIZE, 0);
	if (code == 0)
		code = sys::fchmod(fd.get(), mode);
	if (code)
		sys::unlink_at(AT_FDCWD, path.c_str());
	return code;
}

} // namespace vesk
