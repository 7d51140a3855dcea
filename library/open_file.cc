#include "open_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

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

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Adds the components of path to todo, last first, so that todo.back() is
// the next one to walk.  A trailing slash asks for a directory, as "." after
// the name does.
void push_components(std::vector<std::string> &todo, std::string_view path)
{
	if (path.ends_with('/'))
		todo.emplace_back(".");
	while (!path.empty()) {
		std::size_t slash = path.rfind('/');
		std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
		if (!name.empty())
			todo.emplace_back(name);
		path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
	}
}

// Where a name leads: the entry at the end of its symbolic links, and the
// directory that holds it.
struct Entry {
	Fd dir; // O_PATH
	std::string base;
	struct stat st{}; // of the entry itself
};

int open_root(bool absolute, Fd &dir)
{
	return sys::open_at(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
			    dir);
}

// Walks path one component at a time, never letting the kernel follow a
// link: each link is looked at through a descriptor of its own, so the one
// whose owner is checked is the one whose target is taken.  A link is
// followed only when it belongs to the caller, to root, or to the owner of
// the file the walk ends at; one planted by anybody else is EACCES.
int resolve(const std::string &path, Entry &out)
{
	std::vector<std::string> todo;
	push_components(todo, path);
	if (todo.empty())
		todo.emplace_back(".");
	Fd dir;
	// Most names have no link on the way to their file: one open that
	// follows none reaches the directory at once, and only where it meets
	// one is the name walked a step at a time.
	int code = ELOOP;
	if (todo.size() > 1) {
		std::string dirs = path.starts_with('/') ? "/" : "";
		for (std::size_t i = todo.size() - 1; i > 0; i--)
			dirs += todo[i] + "/";
		code = sys::open_at(AT_FDCWD, dirs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir,
				    RESOLVE_NO_SYMLINKS);
		if (code == 0)
			todo.erase(todo.begin() + 1, todo.end());
	}
	if (code == ELOOP || code == ENOSYS)
		code = open_root(path.starts_with('/'), dir);
	if (code)
		return code;
	std::vector<uid_t> link_owners;
	for (;;) {
		std::string name = std::move(todo.back());
		todo.pop_back();
		Fd fd;
		struct stat st;
		// A directory to go into, or a link, is looked at through a
		// descriptor of its own: the link whose owner is checked is then
		// the one whose target is read, the directory the one gone into.
		// The file at the end needs none.
		if (todo.empty()) {
			if (int code = sys::stat_at(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW))
				return code;
		}
		if (!todo.empty() || S_ISLNK(st.st_mode)) {
			if (int code = sys::open_at(dir.get(), name.c_str(),
						    O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, fd))
				return code;
			if (int code = sys::fstat(fd.get(), st))
				return code;
		}
		if (S_ISLNK(st.st_mode)) {
			if (link_owners.size() == MAX_LINKS)
				return ELOOP;
			link_owners.push_back(st.st_uid);
			std::string target;
			if (int code = sys::readlink_at(fd.get(), "", target))
				return code;
			if (target.empty())
				return ENOENT;
			if (target.starts_with('/')) {
				if (int code = open_root(true, dir))
					return code;
			}
			push_components(todo, target);
			if (todo.empty())
				todo.emplace_back("."); // a link to "/"
			continue;
		}
		if (!todo.empty()) {
			if (!S_ISDIR(st.st_mode))
				return ENOTDIR;
			dir = std::move(fd);
			continue;
		}
		for (uid_t owner : link_owners)
			if (owner != ::geteuid() && owner != 0 && owner != st.st_uid)
				return EACCES;
		out.dir = std::move(dir);
		out.base = std::move(name);
		out.st = st;
		return 0;
	}
}

int open_once(const std::string &path, bool lock, OpenedFile &out, bool &again)
{
	Entry entry;
	if (int code = resolve(path, entry))
		return code;
	if (int code = classify(entry.st))
		return code;
	// The entry may have become a link or another file since it was looked
	// at; then the name is walked again.  Non-blocking, in case it is a FIFO
	// by now.
	Fd fd;
	int code = sys::open_at(entry.dir.get(), entry.base.c_str(),
				O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0, fd);
	if (code == ELOOP) {
		again = true;
		return 0;
	}
	if (code)
		return code;
	if (int code = sys::fstat(fd.get(), out.st))
		return code;
	if (!same_file(out.st, entry.st)) {
		again = true;
		return 0;
	}

	if (lock) {
		int code = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
		if (code == EWOULDBLOCK)
			return VESK_LOCKED;
		if (code)
			return code;
		// Another upgrade may have replaced the file before we locked it.
		// Both the caller's name and the directory's own entry must still
		// lead to the locked file: the new file replaces the entry, and
		// must replace the file that the name leads to.  Only a stat
		// follows the name's links now, which opens nothing: the file was
		// reached through links that may be trusted.
		struct stat by_name, in_dir;
		code = sys::stat(path.c_str(), by_name);
		if (code == 0)
			code = sys::stat_at(entry.dir.get(), entry.base.c_str(), in_dir,
					    AT_SYMLINK_NOFOLLOW);
		if (code == ENOENT || (code == 0 && !(same_file(by_name, out.st) &&
						      same_file(in_dir, out.st)))) {
			again = true;
			return 0;
		}
		if (code)
			return code;
	}

	// The directory's flush needs a descriptor that is more than a path.
	if (int code = sys::open_at(entry.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0,
				    out.dir))
		return code;
	out.base = std::move(entry.base);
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
