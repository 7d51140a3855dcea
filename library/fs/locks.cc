#include "fs/locks.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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

// "process 4711 (backup)", the name left out where /proc does not give it.
std::string process(long pid)
{
	std::string comm = read_proc("/proc/" + std::to_string(pid) + "/comm");
	if (!comm.empty() && comm.back() == '\n')
		comm.pop_back();
	return "process " + std::to_string(pid) + (comm.empty() ? "" : " (" + comm + ")");
}

bool same_device(const struct stat &st, unsigned major_, unsigned minor_, std::uint64_t ino)
{
	return major_ == ::major(st.st_dev) && minor_ == ::minor(st.st_dev) && ino == st.st_ino;
}

// Does pid hold the file st is of through a descriptor open for writing?
bool writes_by_descriptor(const std::string &proc, const struct stat &st)
{
	Fd dir;
	std::vector<std::string> fds;
	// Another user's, unless the caller may look into it.
	if (sys::open(AT_FDCWD, (proc + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
		      dir) != 0)
		return false;
	if (sys::read_dir(dir.get(), fds) != 0)
		return false;
	for (const std::string &fd : fds) {
		struct stat of;
		if (sys::stat(dir.get(), fd.c_str(), of) != 0 || of.st_dev != st.st_dev ||
		    of.st_ino != st.st_ino)
			continue;
		// "flags:\t0100002", in octal.
		const std::string info = read_proc(proc + "/fdinfo/" + fd);
		const std::size_t at = info.find("flags:");
		if (at == std::string::npos)
			continue;
		const unsigned long flags = std::strtoul(info.c_str() + at + 6, nullptr, 8);
		if ((flags & O_ACCMODE) != O_RDONLY)
			return true;
	}
	return false;
}

// Does pid map the file st is of shared and writable (its descriptor
// closed, perhaps)?
bool writes_by_mapping(const std::string &proc, const struct stat &st)
{
	// "7f0c5e000000-7f0c5e001000 rw-s 00000000 fd:01 1234567   /srv/db"
	std::istringstream lines(read_proc(proc + "/maps"));
	std::string line;
	while (std::getline(lines, line)) {
		char perms[8];
		unsigned major_, minor_;
		std::uint64_t ino;
		const int fields = std::sscanf(line.c_str(), "%*x-%*x %7s %*x %x:%x %" SCNu64, perms,
					       &major_, &minor_, &ino);
		if (fields != 4)
			continue;
		if (perms[1] == 'w' && perms[3] == 's' && same_device(st, major_, minor_, ino))
			return true;
	}
	return false;
}

} // namespace

std::string writer_of(const struct stat &st)
{
	Fd proc;
	std::vector<std::string> names;
	if (sys::open(AT_FDCWD, "/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, proc) != 0 ||
	    sys::read_dir(proc.get(), names) != 0)
		return "";
	for (const std::string &name : names) {
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		const std::string dir = "/proc/" + name;
		if (writes_by_descriptor(dir, st) || writes_by_mapping(dir, st))
			return process(std::stol(name));
	}
	return "";
}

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
		if (!same_device(st, major_, minor_, ino) || pid <= 0)
			continue;
		return process(pid);
	}
	return "";
}

} // namespace vesk
