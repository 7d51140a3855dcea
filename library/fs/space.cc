#include "fs/space.h"

#include <unistd.h>

#include <cerrno>

#include "fs/sys.h"

namespace vesk {

int has_room(int fd, off_t bytes, off_t extra, bool &room)
{
	struct statvfs st;
	if (int code = sys::fstatvfs(fd, st))
		return code;
	const auto blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
	room = static_cast<unsigned long long>(bytes) <=
	       static_cast<unsigned long long>(blocks) * st.f_frsize +
		       static_cast<unsigned long long>(extra);
	return 0;
}

int Space::cover(off_t end, off_t growth)
{
	if (end <= reserved_)
		return 0;
	if (unsupported_) {
		// What the file has taken so far is off the free space already.
		struct stat st;
		bool room;
		if (int code = sys::fstat(fd_, st))
			return code;
		const off_t taken = static_cast<off_t>(st.st_blocks) * 512;
		if (int code = has_room(fd_, end > taken ? end - taken : 0, 0, room))
			return code;
		if (!room)
			return ENOSPC;
		reserved_ = end;
		return 0;
	}
	off_t want = end + growth;
	int code = sys::allocate(fd_, reserved_, want - reserved_);
	// Room for the data itself is enough, however little is left, and
	// however near the file size limit.
	if ((code == ENOSPC || code == EFBIG) && growth > 0) {
		want = end;
		code = sys::allocate(fd_, reserved_, want - reserved_);
	}
	// Where space cannot be reserved, the free space stands for it.
	if (sys::refused(Call::allocate, code)) {
		unsupported_ = true;
		return cover(end, growth);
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
