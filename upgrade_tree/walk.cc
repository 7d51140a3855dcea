#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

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

// "VESK" and the version that follows it, little-endian; format 0 where
// the version is none the library writes.
bool database_bytes(int fd, int &format)
{
	unsigned char b[8];
	ssize_t n = ::pread(fd, b, sizeof b, 0);
	if (n < 4 || std::memcmp(b, "VESK", 4) != 0)
		return false;
	const std::uint32_t version =
		n < 8 ? 0 : b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t(b[7]) << 24;
	format = version >= 1 && version <= 3 ? int(version) : 0;
	return true;
}

// Opens a file to read its first bytes, keeping its access time where the
// caller may (its owner, or with CAP_FOWNER).
int open_to_read(int dir, const char *name, int flags)
{
	flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	int fd = ::openat(dir, name, flags | O_NOATIME);
	if (fd < 0 && errno == EPERM)
		fd = ::openat(dir, name, flags);
	return fd;
}

// At most this many folders of a walk are held open, whatever its depth:
// the folder it began with and those nearest the one it is in.
constexpr std::size_t HELD_FOLDERS = 16;

// A folder being walked: its name in the one above it, what was found in
// it, and how far through that the walk is.
struct Level {
	std::string name; // the folder given: as given
	std::vector<std::string> names;
	std::size_t next = 0;
	LibraryNames library;
	dev_t dev = 0; // as first opened, to know it again
	ino_t ino = 0;
	int fd = -1; // -1 where let go, to be opened again from an ancestor
};

class Walker {
public:
	explicit Walker(const WalkOptions &o) : o_(o) {}

	void name(const std::string &given);
	std::vector<Found> found;

private:
	std::string stopped() const { return o_.stopped ? o_.stopped() : std::string(); }
	void walk_from(int fd, const std::string &given, dev_t dev);
	bool enter(int fd, std::string name);
	void leave();
	int reopen(std::size_t level, int child);
	std::string shown(std::size_t depth) const;
	std::string shown(std::string_view name) const { return join(shown(levels_.size()), name); }
	void entry(const std::string &name, dev_t dev);
	void skip(const std::string &path, std::string reason)
	{
		Found &f = found.emplace_back();
		f.kind = Found::Kind::skipped;
		f.path = path;
		f.reason = std::move(reason);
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
	FolderNames given_folders_; // of the files given by name
	// The folders from the one given down to the one being walked; those
	// from held_from_ on are open, and the first always is.
	std::vector<Level> levels_;
	std::size_t held_from_ = 1;
};

void Walker::name(const std::string &given)
{
	const std::string full = given.starts_with('/') ? given : join(o_.home, given);
	struct stat st;
	const bool exists = ::stat(full.c_str(), &st) == 0;
	if (exists && S_ISDIR(st.st_mode)) {
		if (std::string why = stopped(); !why.empty())
			return skip(given, "not walked, " + why);
		const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return refuse(given, errno, "opening the folder");
		return walk_from(fd, given, st.st_dev);
	}
	// Whatever it is, the library says what it makes of it.
	Found f;
	f.path = given;
	f.full = full;
	if (exists && S_ISREG(st.st_mode)) {
		f.size = st.st_size;
		if (int fd = open_to_read(AT_FDCWD, full.c_str(), 0); fd >= 0) {
			database_bytes(fd, f.format);
			::close(fd);
		}
	}
	f.leftovers = given_folders_.may_hold_leftovers_of(full);

	found.push_back(std::move(f));
}

// The path shown for the folder at depth (the number of levels down to it,
// the given one being 1), built only for a line.
std::string Walker::shown(std::size_t depth) const
{
	std::string path = depth > 0 ? levels_[0].name : std::string();
	for (std::size_t i = 1; i < depth; i++) {
		if (!path.ends_with('/'))
			path += '/';
		path += levels_[i].name;
	}
	return path;
}

// Depth first, each folder's names in byte order, without recursion: the
// depth is the tree's to choose.
void Walker::walk_from(int fd, const std::string &given, dev_t dev)
{
	if (!enter(fd, given))
		return;
	while (!levels_.empty()) {
		Level &here = levels_.back();
		if (here.next == here.names.size()) {
			leave();
			continue;
		}
		if (std::string why = stopped(); !why.empty()) {
			skip(shown(levels_.size()), "not walked to its end, " + why);
			leave();
			continue;
		}
		const std::string name = std::move(here.names[here.next++]);
		std::string base;
		if (!library_name(name, base))
			entry(name, dev);
	}
}

// Reads the folder open on fd and walks into it; false where it cannot be
// read, which is then refused.
bool Walker::enter(int fd, std::string name)
{
	Level level;
	level.name = std::move(name);
	level.fd = fd;
	struct stat st;
	// The folder's own descriptor stays: the one read is let go at once.
	const int reading = ::fstat(fd, &st) == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
	std::unique_ptr<DIR, DirCloser> dir(reading >= 0 ? ::fdopendir(reading) : nullptr);
	if (dir == nullptr) {
		const int code = errno;
		if (reading >= 0)
			::close(reading);
		::close(fd);
		refuse(levels_.empty() ? level.name : shown(level.name), code,
		       "reading the folder");
		return false;
	}
	level.dev = st.st_dev;
	level.ino = st.st_ino;
	level.library = LibraryNames(::fpathconf(fd, _PC_NAME_MAX));
	errno = 0;
	while (const dirent *e = ::readdir(dir.get())) {
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
			level.names.emplace_back(e->d_name);
			level.library.add(level.names.back());
		}
	}
	if (errno != 0) {
		const int code = errno;
		::close(fd);
		refuse(levels_.empty() ? level.name : shown(level.name), code,
		       "reading the folder");
		return false;
	}
	// std::string orders bytewise, whatever the locale.
	std::sort(level.names.begin(), level.names.end());
	levels_.push_back(std::move(level));
	if (levels_.size() - held_from_ > HELD_FOLDERS - 1) {
		::close(levels_[held_from_].fd);
		levels_[held_from_++].fd = -1;
	}
	return true;
}

// Back to the folder above, opened again where it was let go.  One that
// cannot be, or is no longer the folder walked, is refused and left, and
// the walk goes on above it.
void Walker::leave()
{
	int child = levels_.back().fd;
	levels_.pop_back();
	while (!levels_.empty() && levels_.back().fd < 0) {
		const std::size_t up = levels_.size() - 1;
		if (const int fd = reopen(up, child); fd >= 0) {
			levels_[up].fd = fd;
			held_from_ = up;
			break;
		}
		const int code = errno;
		refuse(shown(levels_.size()), code, "opening the folder again");
		levels_.pop_back();
		if (child >= 0)
			::close(child);
		child = -1;
	}
	if (child >= 0)
		::close(child);
	// Where folders were left, the one above them was held.
	held_from_ = std::clamp<std::size_t>(held_from_, 1, std::max<std::size_t>(levels_.size(), 1));
}

bool same_folder(int fd, const Level &level)
{
	struct stat st;
	return ::fstat(fd, &st) == 0 && st.st_dev == level.dev && st.st_ino == level.ino;
}

// The folder at level, from the one below it where that is open, else by
// name from the nearest one held above it; never through a link, and only
// where it is still the folder first found (ENOENT where it is not).
int Walker::reopen(std::size_t level, int child)
{
	if (child >= 0) {
		const int fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0 && same_folder(fd, levels_[level]))
			return fd;
		if (fd >= 0)
			::close(fd);
	}
	std::size_t from = level;
	while (levels_[--from].fd < 0) {
	}
	int fd = levels_[from].fd;
	for (std::size_t i = from + 1; i <= level; i++) {
		const int next = ::openat(fd, levels_[i].name.c_str(),
					  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		const int code = errno;
		if (fd != levels_[from].fd)
			::close(fd);
		if (next < 0) {
			errno = code;
			return -1;
		}
		if (!same_folder(next, levels_[i])) {
			::close(next);
			errno = ENOENT;
			return -1;
		}
		fd = next;
	}
	return fd;
}

void Walker::entry(const std::string &name, dev_t dev)
{
	const int dir = levels_.back().fd;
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
	if (S_ISDIR(st.st_mode)) {
		// By descriptor, and never through a link: a folder renamed or
		// replaced by a link meanwhile is not followed.
		const int fd =
			::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
			return skip(shown(name), LINK);
		if (fd < 0) {
			if (errno != ENOENT)
				refuse(shown(name), errno, "opening the folder");
			return;
		}
		struct stat opened;
		if (::fstat(fd, &opened) == 0 && opened.st_dev != dev && !o_.cross_devices) {
			::close(fd);
			return skip(shown(name), MOUNT);
		}
		enter(fd, name);
		return;
	}
	if (st.st_size < 4)
		return;
	const int fd = open_to_read(dir, name.c_str(), O_NOFOLLOW);
	if (fd < 0) {
		if (errno == ELOOP)
			skip(shown(name), LINK);
		else if (errno != ENOENT)
			refuse(shown(name), errno, "opening it to read its first bytes");
		return;
	}
	Found f;
	f.size = st.st_size;
	errno = 0;
	const bool database = database_bytes(fd, f.format);
	const int read_error = errno;
	::close(fd);
	if (!database && read_error != 0)
		return refuse(shown(name), read_error, "reading its first bytes");
	if (!database)
		return;
	f.path = shown(name);
	f.full = f.path.starts_with('/') ? f.path : join(o_.home, f.path);
	f.leftovers = levels_.back().library.may_hold_leftovers_of(name);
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
