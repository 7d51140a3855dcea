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

int open_root(int at, bool absolute, Fd &dir)
{
	return sys::open(absolute ? AT_FDCWD : at, absolute ? "/" : ".",
			 O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir);
}

// A walk of a name, a component at a time.  Each directory gone into and
// each link is looked at through a descriptor of its own, so that the
// directory gone into is the one looked at, and the link whose owner is
// checked the one whose target is taken.
class Walk {
public:
	int start(const Name &name);
	// Takes the next component; done once the walk has reached the entry
	// at the end, which is then in out.
	int step(Entry &out, bool &done, std::string &detail);
	bool linked() const { return !links_.empty(); }

private:
	int follow(Fd &link, const std::string &name, struct stat &st);
	int owners_trusted(const struct stat &st, std::string &detail) const;

	std::vector<std::string> todo_; // last first: back() is the next
	Fd dir_;			// O_PATH, where the next component is
	// Each link met, by its owner and where it is, should it be refused.
	std::vector<std::pair<uid_t, std::string>> links_;
	// A link of /proc that led to a file, which its text must name.
	std::optional<std::pair<dev_t, ino_t>> kernel_file_;
	std::string kernel_link_;
};

// Most names have no link on the way to their file: one open that follows
// none reaches the directory at once, and only where it meets one (or the
// kernel has no such open) is the name walked from its start.
int Walk::start(const Name &name)
{
	const std::string &path = name.path;
	push_components(todo_, path);
	if (todo_.empty())
		todo_.emplace_back(".");
	const bool absolute = path.starts_with('/');
	if (todo_.size() == 1)
		return open_root(name.at, absolute, dir_);
	std::string dirs = absolute ? "/" : "";
	for (std::size_t i = todo_.size() - 1; i > 0; i--)
		dirs += todo_[i] + "/";
	int code = sys::open(name.at, dirs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, dir_,
			     RESOLVE_NO_SYMLINKS);
	if (code == 0) {
		todo_.erase(todo_.begin() + 1, todo_.end());
		return 0;
	}
	if (code == ELOOP || code == ENOSYS)
		return open_root(name.at, absolute, dir_);
	return code;
}

int Walk::step(Entry &out, bool &done, std::string &detail)
{
	done = false;
	const std::string name = std::move(todo_.back());
	todo_.pop_back();
	const bool last = todo_.empty();
	Fd fd;
	struct stat st{};
	int code;
	// The entry at the end needs no descriptor of its own, unless it is a
	// link.
	if (last && (code = sys::stat(dir_.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW)))
		return code;
	if (!last || S_ISLNK(st.st_mode)) {
		if ((code = sys::open(dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0,
				      fd)) ||
		    (code = sys::fstat(fd.get(), st)))
			return code;
	}
	if (S_ISLNK(st.st_mode))
		return follow(fd, name, st);
	if (!last) {
		if (!S_ISDIR(st.st_mode))
			return ENOTDIR;
		dir_ = std::move(fd);
		return 0;
	}
	if ((code = owners_trusted(st, detail)))
		return code;
	out.dir = std::move(dir_);
	out.base = name;
	out.st = st;
	done = true;
	return 0;
}

// A link is taken by its text, whose components go before what is left of
// the name; but the links of /proc lead where the kernel says, which their
// text need not (/proc/PID/root of a process in another mount namespace
// reads "/"), so the kernel follows those.
int Walk::follow(Fd &link, const std::string &name, struct stat &st)
{
	if (links_.size() == MAX_LINKS)
		return ELOOP;
	links_.push_back({st.st_uid, sys::path_of(dir_.get()) + "/" + name});
	struct statfs fs;
	if (int code = sys::fstatfs(link.get(), fs))
		return code;
	if (fs.f_type == PROC_SUPER_MAGIC) {
		Fd to;
		if (int code = sys::open(dir_.get(), name.c_str(), O_PATH | O_CLOEXEC, 0, to))
			return code;
		if (int code = sys::fstat(to.get(), st))
			return code;
		if (S_ISDIR(st.st_mode)) {
			dir_ = std::move(to);
			if (todo_.empty())
				todo_.emplace_back(".");
			return 0;
		}
		if (!todo_.empty())
			return ENOTDIR;
		// The kernel gives a file no directory: the link's text must name
		// this very file, here, or there is no name that reaches it.
		kernel_file_ = {st.st_dev, st.st_ino};
		kernel_link_ = links_.back().second;
	}
	std::string target;
	if (int code = sys::readlink(link.get(), "", target))
		return code;
	if (target.empty())
		return ENOENT;
	if (target.starts_with('/')) {
		if (int code = open_root(AT_FDCWD, true, dir_))
			return code;
	}
	push_components(todo_, target);
	if (todo_.empty())
		todo_.emplace_back("."); // a link to "/"
	return 0;
}

// Every link on the way belongs to the caller, to root, or to the owner
// of the file the walk ended at (st).
int Walk::owners_trusted(const struct stat &st, std::string &detail) const
{
	for (const auto &[owner, where] : links_)
		if (owner != ::geteuid() && owner != 0 && owner != st.st_uid) {
			detail = "link " + where + " belongs to uid " + std::to_string(owner);
			return EACCES;
		}
	if (kernel_file_ && *kernel_file_ != std::pair(st.st_dev, st.st_ino)) {
		detail = "link " + kernel_link_ + " leads to a file its text does not name";
		return ENOENT;
	}
	return 0;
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

std::string Name::shown() const
{
	if (at == AT_FDCWD || path.starts_with('/'))
		return path;
	return sys::path_of(at) + "/" + path;
}

int resolve(const Name &name, Entry &out, std::string &detail)
{
	Walk walk;
	if (int code = walk.start(name))
		return code;
	for (bool done = false; !done;) {
		if (int code = walk.step(out, done, detail))
			return code;
	}
	out.the_name = name.at != AT_FDCWD && !walk.linked() && out.base == name.path &&
		       name.path.find('/') == std::string::npos && name.path != "." &&
		       name.path != "..";
	return 0;
}

} // namespace vesk
