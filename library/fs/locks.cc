#include "fs/locks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <vector>

#include "fs/sys.h"

namespace vesk {
namespace {

// A small file of /proc, whole; empty where it cannot be read.
std::string read_proc(const std::string &path)
{
	Fd fd;
	if (sys::open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, fd) != 0)
		return "";
	std::string text;
	std::vector<std::uint8_t> buf(65536);
	for (off_t off = 0;;) {
		std::size_t got = 0;
		if (sys::pread_full(fd.get(), buf.data(), buf.size(), off, got) != 0)
			return "";
		text.append(reinterpret_cast<const char *>(buf.data()), got);
		if (got < buf.size())
			return text;
		off += static_cast<off_t>(got);
	}
}

} // namespace

std::string lock_holder(const struct stat &st)
{
	// "1: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF"; a line that
	// starts "->" is a lock waiting, not one held.
	std::istringstream lines(read_proc("/proc/locks"));
	std::string line;
	while (std::getline(lines, line)) {
		char kind[16], mode[16], access[16];
		long pid;
		unsigned major_, minor_;
		std::uint64_t ino;
		if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%" SCNu64, kind, mode,
				access, &pid, &major_, &minor_, &ino) != 7)
			continue;
		if (major_ != ::major(st.st_dev) || minor_ != ::minor(st.st_dev) || ino != st.st_ino ||
		    pid <= 0)
			continue;
		std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
		if (!comm.empty() && comm.back() == '\n')
			comm.pop_back();
		// untested: the other ways gcov counts here are an exception's clean-up
		return "process " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
	}
	return "";
}

} // namespace vesk
