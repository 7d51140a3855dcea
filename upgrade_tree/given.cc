#include "given.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/vfs.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <vector>

namespace {

// As the kernel allows.
constexpr int MAX_LINKS = 40;

// The components of path, last first, so that back() is the next; a
// trailing slash asks for a folder, as "." after it does.
void push_components(std::vector<std::string> &todo, std::string_view path)
{
	if (path.ends_with('/'))
		todo.emplace_back(".");
	while (!path.empty()) {
		const std::size_t slash = path.rfind('/');
		const std::string_view name =
			slash == std::string_view::npos ? path : path.substr(slash + 1);
		if (!name.empty())
			todo.emplace_back(name);
		path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
	}
}

int open_path(int dir, const char *name, int flags, Fd &out)
{
	const int fd = ::openat(dir, name, flags | O_PATH | O_CLOEXEC);
	if (fd < 0)
		return errno;
	out.reset(fd);
	return 0;
}

class Walk {
public:
	int start(const std::string &path);
	int step(Reached &out, bool &done, std::string &detail);

private:
	int follow(Fd &link, const std::string &name, const struct stat &st);
	int trusted(const struct stat &st, std::string &detail) const;

	std::vector<std::string> todo_;
	Fd dir_;
	struct Link {
		uid_t owner;
		std::string where;
	};
	std::vector<Link> links_;
	bool last_was_link_ = false;
	// A link of /proc that the kernel followed to a file: its text must
	// name that very file.
	std::optional<std::pair<dev_t, ino_t>> kernel_file_;
	std::string kernel_link_;
};

// Most names meet no link: one open that follows none reaches the folder
// at once, and only where it meets one is the name walked from its start.
int Walk::start(const std::string &path)
{
	push_components(todo_, path);
	if (todo_.empty())
		todo_.emplace_back(".");
	const char *root = path.starts_with('/') ? "/" : ".";
	if (todo_.size() > 1) {
		std::string dirs = path.starts_with('/') ? "/" : "";
		for (std::size_t i = todo_.size() - 1; i > 0; i--)
			dirs += todo_[i] + "/";
		open_how how{};
		how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
		how.resolve = RESOLVE_NO_SYMLINKS;
		const long fd = ::syscall(SYS_openat2, AT_FDCWD, dirs.c_str(), &how, sizeof how);
		if (fd >= 0) {
			dir_.reset(int(fd));
			todo_.erase(todo_.begin() + 1, todo_.end());
			return 0;
		}
		if (errno != ELOOP && errno != ENOSYS && errno != EINVAL)
			return errno;
	}
	return open_path(AT_FDCWD, root, O_DIRECTORY, dir_);
}

int Walk::step(Reached &out, bool &done, std::string &detail)
{
	done = false;
	const std::string name = std::move(todo_.back());
	todo_.pop_back();
	Fd fd;
	struct stat st;
	if (int code = open_path(dir_.get(), name.c_str(), O_NOFOLLOW, fd))
		return code;
	if (::fstat(fd.get(), &st) != 0)
		return errno;
	if (S_ISLNK(st.st_mode))
		return follow(fd, name, st);
	if (!todo_.empty()) {
		if (!S_ISDIR(st.st_mode))
			return ENOTDIR;
		dir_ = std::move(fd);
		return 0;
	}
	if (int code = trusted(st, detail))
		return code;
	out.dir = std::move(dir_);
	out.base = name;
	out.entry = std::move(fd);
	out.st = st;
	out.last_was_link = last_was_link_;
	done = true;
	return 0;
}

// A link is taken by its text, whose components go before what is left;
// but a link of /proc leads where the kernel says, which its text need not.
int Walk::follow(Fd &link, const std::string &name, const struct stat &st)
{
	if (links_.size() == MAX_LINKS)
		return ELOOP;
	links_.push_back({st.st_uid, path_of(dir_.get()) + "/" + name});
	if (todo_.empty())
		last_was_link_ = true;
	struct statfs fs;
	if (::fstatfs(link.get(), &fs) != 0)
		return errno;
	if (fs.f_type == PROC_SUPER_MAGIC) {
		Fd to;
		struct stat to_st;
		if (int code = open_path(dir_.get(), name.c_str(), 0, to))
			return code;
		if (::fstat(to.get(), &to_st) != 0)
			return errno;
		if (S_ISDIR(to_st.st_mode)) {
			dir_ = std::move(to);
			if (todo_.empty())
				todo_.emplace_back(".");
			return 0;
		}
		if (!todo_.empty())
			return ENOTDIR;
		kernel_file_ = {to_st.st_dev, to_st.st_ino};
		kernel_link_ = links_.back().where;
	}
	char text[PATH_MAX];
	const ssize_t n = ::readlinkat(link.get(), "", text, sizeof text);
	if (n < 0)
		return errno;
	if (n == 0)
		return ENOENT;
	if (std::size_t(n) == sizeof text)
		return ENAMETOOLONG;
	if (text[0] == '/') {
		if (int code = open_path(AT_FDCWD, "/", O_DIRECTORY, dir_))
			return code;
	}
	push_components(todo_, std::string_view(text, n));
	if (todo_.empty())
		todo_.emplace_back("."); // a link to "/"
	return 0;
}

int Walk::trusted(const struct stat &st, std::string &detail) const
{
	for (const Link &link : links_)
		if (link.owner != ::geteuid() && link.owner != 0 && link.owner != st.st_uid) {
			detail = "link " + link.where + " belongs to uid " + std::to_string(link.owner);
			return EACCES;
		}
	if (kernel_file_ && *kernel_file_ != std::pair(st.st_dev, st.st_ino)) {
		detail = "link " + kernel_link_ + " leads to a file its text does not name";
		return ENOENT;
	}
	return 0;
}

} // namespace

std::string path_of(int fd)
{
	char buf[PATH_MAX];
	const std::string link = "/proc/self/fd/" + std::to_string(fd);
	const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
	return n > 0 && std::size_t(n) < sizeof buf ? std::string(buf, n)
						    : "descriptor " + std::to_string(fd);
}

int reach(const std::string &path, Reached &out, std::string &detail)
{
	Walk walk;
	if (int code = walk.start(path))
		return code;
	for (bool done = false; !done;)
		if (int code = walk.step(out, done, detail))
			return code;
	return 0;
}
