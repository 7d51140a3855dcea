#include "open_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "vesk.h"

namespace vesk {
namespace {

// As the kernel allows.
constexpr int MAX_LINKS = 40;
// Each pass means another process replaced the file under us; give up on a
// name that never holds still rather than loop.
constexpr int MAX_PASSES = 100;

int classify(const struct stat &st)
{
	if (S_ISDIR(st.st_mode))
		return EISDIR;
	if (!S_ISREG(st.st_mode))
		return VESK_NOT_DATABASE;
	return 0;
}

std::string dir_of(const std::string &path)
{
	std::size_t slash = path.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of the file at the end of path's chain of links, so that the new
// file is made beside it and the links stay as they are.
int follow_links(std::string path, std::string &out)
{
	for (int i = 0; i < MAX_LINKS; i++) {
		struct stat st;
		if (int code = sys::lstat(path.c_str(), st))
			return code;
		if (!S_ISLNK(st.st_mode)) {
			out = std::move(path);
			return 0;
		}
		std::string target;
		if (int code = sys::readlink(path.c_str(), target))
			return code;
		if (target.empty())
			return ENOENT;
		path = target[0] == '/' ? target : dir_of(path) + "/" + target;
	}
	return ELOOP;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_once(const std::string &path, bool lock, OpenedFile &out, bool &again)
{
	struct stat st;
	if (int code = sys::stat(path.c_str(), st))
		return code;
	if (int code = classify(st))
		return code;

	std::string real;
	if (int code = follow_links(path, real))
		return code;
	std::size_t slash = real.rfind('/');
	std::string base = slash == std::string::npos ? real : real.substr(slash + 1);
	Fd dir;
	if (int code = sys::open(dir_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC,
				 0, dir))
		return code;
	// From here on only the directory's own entry is looked at: a link that
	// has appeared there since means the chain changed under us.
	if (int code = sys::stat_at(dir.get(), base.c_str(), st, AT_SYMLINK_NOFOLLOW))
		return code;
	if (S_ISLNK(st.st_mode)) {
		again = true;
		return 0;
	}
	if (int code = classify(st))
		return code;
	// Non-blocking, as what was a file may be a FIFO by now; a regular file
	// ignores the flag.
	Fd fd;
	int code = sys::open_at(dir.get(), base.c_str(),
				O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0, fd);
	if (code == ELOOP) {
		again = true;
		return 0;
	}
	if (code)
		return code;
	if (int code = sys::fstat(fd.get(), out.st))
		return code;
	if (int code = classify(out.st))
		return code;

	if (lock) {
		int code = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
		if (code == EWOULDBLOCK)
			return VESK_LOCKED;
		if (code)
			return code;
		// Both the caller's name and the directory's own entry: the new
		// file replaces the entry, and must replace the file that the
		// name leads to.
		for (bool by_name : {true, false}) {
			code = by_name ? sys::stat(path.c_str(), st)
				       : sys::stat_at(dir.get(), base.c_str(), st,
						      AT_SYMLINK_NOFOLLOW);
			if (code == ENOENT || (code == 0 && !same_file(st, out.st))) {
				again = true;
				return 0;
			}
			if (code)
				return code;
		}
	}

	out.dir = std::move(dir);
	out.base = std::move(base);
	out.fd = std::move(fd);
	return 0;
}

} // namespace

int open_file(const std::string &path, bool lock, OpenedFile &out)
{
	for (int pass = 0; pass < MAX_PASSES; pass++) {
		bool again = false;
		if (int code = open_once(path, lock, out, again))
			return code;
		if (!again)
			return 0;
	}
	return VESK_LOCKED;
}

int open_database(const std::string &path, bool lock, std::uint8_t *head,
		  OpenedFile &out, Meta &meta)
{
	if (int code = open_file(path, lock, out))
		return code;
	std::size_t want = MAX_PAGE_SIZE;
	if (out.st.st_size < static_cast<off_t>(want))
		want = static_cast<std::size_t>(out.st.st_size);
	std::size_t got;
	if (int code = sys::pread_full(out.fd.get(), head, want, 0, got))
		return code;
	return read_meta({head, got}, static_cast<std::uint64_t>(out.st.st_size), meta);
}

} // namespace vesk
