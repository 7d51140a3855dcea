#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "given.h"
#include "leftovers.h"

namespace {

std::string join(const std::string &parent, std::string_view name)
{
	std::string path = parent;
	if (!path.ends_with('/'))
		path += '/';
	return path.append(name);
}

struct DirCloser {
	void operator()(DIR *dir) const { ::closedir(dir); }
};

// Does it begin with "VESK"?
bool database_bytes(int fd)
{
	unsigned char b[4];
	return ::pread(fd, b, sizeof b, 0) == sizeof b && std::memcmp(b, "VESK", 4) == 0;
}

// Opens a file to read its first bytes, keeping its access time where the
// caller may (its owner, or with CAP_FOWNER).
int open_to_read(int dir, const char *name, int flags)
{
	// Without O_NONBLOCK, a FIFO put in the file's place since it was looked at would block the
	// open until a writer came.
	flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	int fd = ::openat(dir, name, flags | O_NOATIME);
	if (fd < 0 && errno == EPERM)
		fd = ::openat(dir, name, flags);
	return fd;
}

// At most this many folders of a walk are held open, whatever its depth:
// the folder it began with and those nearest the one it is in.
constexpr std::size_t HELD_FOLDERS = 16;

// A folder being walked, what was found in it, and how far through that
// the walk is.
struct Level {
	std::shared_ptr<Folder> folder;
	std::vector<std::string> names;
	std::size_t next = 0;
	LibraryNames library;
};

// The folder path's name is in, with its slash; empty for a name alone.
std::string folder_part(const std::string &path)
{
	const std::size_t slash = path.rfind('/');
	return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

class Walker {
public:
	explicit Walker(const WalkOptions &o) : o_(o) {}

	void name(const std::string &given);
	std::vector<Found> found;

private:
	std::string stopped() const { return o_.stopped ? o_.stopped() : std::string(); }
	void given_file(const std::string &given, const std::string &full, Reached &r);
	void walk_from(std::shared_ptr<Folder> folder, const std::string &given, dev_t dev);
	bool enter(std::shared_ptr<Folder> folder);
	void leave();
	int fd(const Level &level) const { return folders_.fd(*level.folder); }
	int reopen(std::size_t level, int child);
	std::string shown(std::size_t depth) const;
	std::string shown(std::string_view name) const { return join(shown(levels_.size()), name); }
	void entry(const std::string &name, dev_t dev);
	void skip(const std::string &path, std::string reason, bool stopping = false)
	{
		Found &f = found.emplace_back();
		f.kind = Found::Kind::skipped;
		f.path = path;
		f.reason = std::move(reason);
		f.stopped = stopping;
	}
	void refuse(const std::string &path, int code, std::string detail)
	{
		Found &f = found.emplace_back();
		f.kind = Found::Kind::refused;
		f.path = path;
		f.code = code;
		f.detail = std::move(detail);
	}
	const WalkOptions &o_;
	Folders &folders_ = held_folders();
	FolderNames given_folders_; // of the files given by name
	// The folders from the one given down to the one being walked; those
	// from held_from_ on are the walk's, and the first always is.
	std::vector<Level> levels_;
	std::size_t held_from_ = 1;
	std::string given_; // the name the walk began with, as shown
};

// Followed only as the library follows a name, and judged on the
// descriptors of what it leads to: nothing is looked up by the name again.
void Walker::name(const std::string &given)
{
	const std::string full = given.starts_with('/') ? given : join(o_.home, given);
	Reached r;
	std::string detail;
	// In the library's words, as where it is handed the name.
	if (int code = reach(full, r, detail))
		return refuse(given, code, detail.empty() ? "opening " + full : detail);
	if (!S_ISDIR(r.st.st_mode))
		return given_file(given, full, r);
	if (std::string why = stopped(); !why.empty())
		return skip(given, "not walked, " + why, true);
	const int fd = open_folder(r.entry.get(), false);
	struct stat st;
	if (fd < 0 || ::fstat(fd, &st) != 0) {
		refuse(given, errno, "opening the folder");
		if (fd >= 0)
			::close(fd);
		return;
	}
	walk_from(folders_.add(nullptr, full, st, fd), given, st.st_dev);
}

// Whatever it is, the library says what it makes of it, in the folder the
// name ends in: not even its first bytes are read here.
void Walker::given_file(const std::string &given, const std::string &full, Reached &r)
{
	const int dir = open_folder(r.dir.get(), true);
	struct stat st;
	if (dir < 0 || ::fstat(dir, &st) != 0) {
		refuse(given, errno, "opening " + full);
		if (dir >= 0)
			::close(dir);
		return;
	}
	Found f;
	f.path = given;
	f.folder = folders_.add(nullptr, full, st, dir);
	f.folder->of_file = true;
	f.name = r.base;
	// Where the name itself is a link, beside the file it leads to.
	f.beside = r.last_was_link ? path_of(dir) + "/" : folder_part(given);
	if (S_ISREG(r.st.st_mode))
		f.size = r.st.st_size;
	f.leftovers = given_folders_.may_hold_leftovers_at(dir, f.name);
	folders_.found_in(*f.folder);
	folders_.let_go(*f.folder);
	found.push_back(std::move(f));
}

// The path shown for the folder at depth (the number of levels down to it,
// the given one being 1), built only for a line.
std::string Walker::shown(std::size_t depth) const
{
	std::string path = depth > 0 ? given_ : std::string();
	for (std::size_t i = 1; i < depth; i++) {
		if (!path.ends_with('/'))
			path += '/';
		path += levels_[i].folder->name;
	}
	return path;
}

// Depth first, each folder's names in byte order, without recursion: the
// depth is the tree's to choose.
void Walker::walk_from(std::shared_ptr<Folder> folder, const std::string &given, dev_t dev)
{
	given_ = given;
	if (!enter(std::move(folder)))
		return;
	while (!levels_.empty()) {
		Level &here = levels_.back();
		if (here.next == here.names.size()) {
			leave();
			continue;
		}
		if (std::string why = stopped(); !why.empty()) {
			skip(shown(levels_.size()), "not walked to its end, " + why, true);
			leave();
			continue;
		}
		const std::string name = std::move(here.names[here.next++]);
		std::string base;
		if (!library_name(name, base))
			entry(name, dev);
	}
}

// Reads the folder, open as the walk found it, and walks into it; false
// where it cannot be read, which is then refused.
bool Walker::enter(std::shared_ptr<Folder> folder)
{
	Level level;
	level.folder = std::move(folder);
	const int fd = folders_.fd(*level.folder);
	const auto refused = [&](int code) {
		folders_.let_go(*level.folder);
		refuse(levels_.empty() ? given_ : shown(level.folder->name), code,
		       "reading the folder");
		return false;
	};
	// The folder's own descriptor stays: the one read is let go at once.
	const int reading = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
	std::unique_ptr<DIR, DirCloser> dir(reading >= 0 ? ::fdopendir(reading) : nullptr);
	if (dir == nullptr) {
		const int code = errno;
		if (reading >= 0)
			::close(reading);
		return refused(code);
	}
	level.library = LibraryNames(::fpathconf(fd, _PC_NAME_MAX));
	errno = 0;
	while (const dirent *e = ::readdir(dir.get())) {
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
			level.names.emplace_back(e->d_name);
			level.library.add(level.names.back());
		}
	}
	if (errno != 0)
		return refused(errno);
	// std::string orders bytewise, whatever the locale.
	std::sort(level.names.begin(), level.names.end());
	levels_.push_back(std::move(level));
	if (levels_.size() - held_from_ > HELD_FOLDERS - 1)
		folders_.let_go(*levels_[held_from_++].folder);
	return true;
}

// Back to the folder above, opened again where it was let go.  One that
// cannot be, or is no longer the folder walked, is refused and left, and
// the walk goes on above it.
void Walker::leave()
{
	std::shared_ptr<Folder> child = std::move(levels_.back().folder);
	levels_.pop_back();
	while (!levels_.empty() && fd(levels_.back()) < 0) {
		const std::size_t up = levels_.size() - 1;
		if (const int fd = reopen(up, child ? folders_.fd(*child) : -1); fd >= 0) {
			folders_.walk_again(*levels_[up].folder, fd);
			held_from_ = up;
			break;
		}
		const int code = errno;
		refuse(shown(levels_.size()), code, "opening the folder again");
		folders_.let_go(*levels_.back().folder);
		levels_.pop_back();
		if (child)
			folders_.let_go(*child);
		child.reset();
	}
	if (child)
		folders_.let_go(*child);
	// One let go that is still held for its files is the walk's again.
	if (!levels_.empty() && held_from_ > levels_.size() - 1) {
		held_from_ = levels_.size() - 1;
		folders_.walk_again(*levels_.back().folder, -1);
	}
	held_from_ = std::clamp<std::size_t>(held_from_, 1, std::max<std::size_t>(levels_.size(), 1));
}

// The folder at level, from the one below it where that is open, else by
// name from the nearest one held above it; never through a link, and only
// where it is still the folder first found (ENOENT where it is not).
int Walker::reopen(std::size_t level, int child)
{
	const Folder &folder = *levels_[level].folder;
	if (child >= 0) {
		const int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0 && same_folder(fd, folder))
			return fd;
		if (fd >= 0)
			::close(fd);
	}
	return folders_.reopen(folder);
}

// Looked at first, so that nothing but a folder or a regular file is
// opened, then judged on the descriptor opened: what is found is what was
// opened, whatever took the name in between.
void Walker::entry(const std::string &name, dev_t dev)
{
	const int dir = fd(levels_.back());
	struct stat st;
	if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno != ENOENT) // gone since the folder was read
			refuse(shown(name), errno, "looking at it");
		return;
	}
	constexpr const char *LINK = "symbolic link, not followed";
	constexpr const char *MOUNT = "mount point of another file system, not entered";
	if (S_ISLNK(st.st_mode))
		return skip(shown(name), LINK);
	if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
		return; // a FIFO, a socket or a device is no database file
	if (st.st_dev != dev && !o_.cross_devices)
		return skip(shown(name), MOUNT);
	if (S_ISREG(st.st_mode) && st.st_size < 4)
		return;
	const bool folder = S_ISDIR(st.st_mode);
	const int fd = folder ? ::openat(dir, name.c_str(),
					 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
			      : open_to_read(dir, name.c_str(), O_NOFOLLOW);
	if (fd < 0) {
		if (errno == ELOOP || (folder && errno == ENOTDIR))
			skip(shown(name), LINK);
		else if (errno != ENOENT)
			refuse(shown(name), errno,
			       folder ? "opening the folder" : "opening it to read its first bytes");
		return;
	}
	struct stat opened;
	if (::fstat(fd, &opened) != 0 || (!folder && !S_ISREG(opened.st_mode))) {
		::close(fd);
		return;
	}
	if (opened.st_dev != dev && !o_.cross_devices) {
		::close(fd);
		return skip(shown(name), MOUNT);
	}
	if (folder) {
		enter(folders_.add(levels_.back().folder, name, opened, fd));
		return;
	}
	Found f;
	f.size = opened.st_size;
	errno = 0;
	const bool database = database_bytes(fd);
	const int read_error = errno;
	::close(fd);
	if (!database && read_error != 0)
		return refuse(shown(name), read_error, "reading its first bytes");
	if (!database)
		return;
	f.path = shown(name);
	f.folder = levels_.back().folder;
	f.name = name;
	f.beside = folder_part(f.path);
	f.leftovers = levels_.back().library.may_hold_leftovers_of(name);
	folders_.found_in(*f.folder);
	found.push_back(std::move(f));
}

} // namespace

std::vector<Found> walk(std::span<char *const> names, const WalkOptions &options)
{
	Walker walker(options);
	for (const char *name : names)
		walker.name(name);
	return std::move(walker.found);
}
