#include "fs/space.h"

#include <cerrno>

#include "fs/sys.h"

namespace vesk {

int Space::cover(off_t end, off_t growth)
{
	if (end <= reserved_ || unsupported_)
		return 0;
	off_t want = end + growth;
	int code = sys::allocate(fd_, reserved_, want - reserved_);
	// Room for the data itself is enough, however little is left.
	if (code == ENOSPC && growth > 0) {
		want = end;
		code = sys::allocate(fd_, reserved_, want - reserved_);
	}
	// Where space cannot be reserved it is taken as the writes come, as it
	// always was; every other failure, ENOSPC first, ends the upgrade.
	if (code == EOPNOTSUPP) {
		unsupported_ = true;
		return 0;
	}
	if (code == 0)
		reserved_ = want;
	return code;
}

int Space::trim(off_t end)
{
	if (unsupported_ || reserved_ <= end)
		return 0;
	reserved_ = end;
	return sys::truncate(fd_, end);
}

} // namespace vesk
