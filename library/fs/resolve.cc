#include "fs/resolve.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "fs/sys.h"

namespace vesk {
namespace {

// As the kernel allows.
constexpr int MAX_LINKS = 40;

int open_root(bool absolute, Fd &dir)
{
	return sys::open(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir);
}

} // namespace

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

// Each link is looked at through a descriptor of its own, so the one whose
// owner is checked is the one whose target is taken.
int resolve(const std::string &path, Entry &out, std::string &detail)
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
		code = sys::open(AT_FDCWD, dirs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir,
				 RESOLVE_NO_SYMLINKS);
		if (code == 0)
			todo.erase(todo.begin() + 1, todo.end());
	}
	if (code == ELOOP || code == ENOSYS)
		code = open_root(path.starts_with('/'), dir);
	if (code)
		return code;
	// Each link's owner, and where it is, should it be refused.
	std::vector<std::pair<uid_t, std::string>> links;
	std::optional<std::pair<dev_t, ino_t>> kernel_file;
	std::string kernel_link;
	for (;;) {
		std::string name = std::move(todo.back());
		todo.pop_back();
		Fd fd;
		struct stat st{};
		// A directory to go into, or a link, is looked at through a
		// descriptor of its own: the link whose owner is checked is then
		// the one whose target is read, the directory the one gone into.
		// The file at the end needs none.
		if (todo.empty() && (code = sys::stat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW)))
			return code;
		if (!todo.empty() || S_ISLNK(st.st_mode)) {
			if ((code = sys::open(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
					      fd)) ||
			    (code = sys::fstat(fd.get(), st)))
				return code;
		}
		if (S_ISLNK(st.st_mode)) {
			if (links.size() == MAX_LINKS)
				return ELOOP;
			links.push_back({st.st_uid, sys::path_of(dir.get()) + "/" + name});
			// The links of /proc lead where the kernel says, which their
			// text need not: /proc/PID/root of a process in another
			// mount namespace reads "/".
			struct statfs fs;
			if ((code = sys::fstatfs(fd.get(), fs)))
				return code;
			if (fs.f_type == PROC_SUPER_MAGIC) {
				Fd to;
				if ((code = sys::open(dir.get(), name.c_str(), O_PATH | O_CLOEXEC, 0, to)) ||
				    (code = sys::fstat(to.get(), st)))
					return code;
				if (S_ISDIR(st.st_mode)) {
					dir = std::move(to);
					if (todo.empty())
						todo.emplace_back(".");
					continue;
				}
				if (!todo.empty())
					return ENOTDIR;
				// The kernel gives a file no directory: the link's text
				// must name this very file, here, or there is no name
				// that reaches it.
				kernel_file = {st.st_dev, st.st_ino};
				kernel_link = links.back().second;
			}
			std::string target;
			if ((code = sys::readlink(fd.get(), "", target)))
				return code;
			if (target.empty())
				return ENOENT;
			if (target.starts_with('/') && (code = open_root(true, dir)))
				return code;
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
		for (const auto &[owner, where] : links)
			if (owner != ::geteuid() && owner != 0 && owner != st.st_uid) {
				detail = "link " + where + " belongs to uid " + std::to_string(owner);
				return EACCES;
			}
		if (kernel_file && *kernel_file != std::pair(st.st_dev, st.st_ino)) {
			detail = "link " + kernel_link + " leads to a file its text does not name";
			return ENOENT;
		}
		out.dir = std::move(dir);
		out.base = std::move(name);
		out.st = st;
		return 0;
	}
}

} // namespace vesk
