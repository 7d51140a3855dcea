#include "fs/lease.h"

#include <fcntl.h>

#include "fs/locks.h"
#include "fs/sys.h"
#include "vesk.h"

namespace vesk {

int Lease::take(int fd, const struct stat &st, const std::string &base, std::string &detail)
{
	int code = sys::set_lease(fd, F_RDLCK);
	if (sys::refused(Call::set_lease, code))
		return 0;
	if (code == EAGAIN) {
		const std::string writer = writer_of(st);
		detail = (writer.empty() ? "another process" : writer) + " has " + base +
			 " open for writing";
		return VESK_LOCKED;
	}
	if (code == 0) {
		fd_ = fd;
		// The kernel makes the lease's holder the file's owner for SIGIO,
		// whose default kills: a writer's open must signal nobody.
		code = sys::set_owner(fd, 0);
	}
	if (code) {
		let_go();
		detail = "taking a lease on " + base;
	}
	return code;
}

int Lease::kept(const std::string &base, std::string &detail) const
{
	if (!held())
		return 0;
	int type;
	if (int code = sys::get_lease(fd_, type)) {
		detail = "looking at the lease on " + base;
		return code;
	}
	if (type == F_RDLCK)
		return 0;
	// The writer's open waits in the kernel until the lease goes, and then
	// lands on the original, which keeps its name.
	sys::set_lease(fd_, F_UNLCK);
	detail = "another process opened " + base + " for writing during the upgrade";
	return VESK_CHANGED;
}

void Lease::let_go()
{
	if (fd_ >= 0)
		sys::set_lease(fd_, F_UNLCK);
	fd_ = -1;
}

} // namespace vesk
