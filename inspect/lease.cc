#include "lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

std::string why_no_lease(const std::string &path)
{
	// Looked at before it is opened: a name swapped since the library's
	// check, for a device or a FIFO, is opened by nobody here.
	const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
	if (at < 0)
		return "";
	struct stat st;
	const bool regular = ::fstat(at, &st) == 0 && S_ISREG(st.st_mode);
	const std::string again = "/proc/self/fd/" + std::to_string(at);
	const int fd = regular ? ::open(again.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
	::close(at);
	if (fd < 0)
		return "";
	std::string why;
	// A writer's open breaks the lease at once, before F_SETOWN can
	// silence it: by SIGURG, which does nothing unless caught, not SIGIO,
	// which kills.
	::fcntl(fd, F_SETSIG, SIGURG);
	if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
		::fcntl(fd, F_SETOWN, 0);
		::fcntl(fd, F_SETLEASE, F_UNLCK);
	} else if (errno == EACCES) {
		why = "another user's file";
	} else if (errno != EAGAIN) { // a writer came since the check: leases are had
		why = "no leases on this file system";
	}
	::close(fd);
	return why;
}
