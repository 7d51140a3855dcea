/*
 * Turns the names given into one ordered list of records: database files, plus what was skipped or
 * refused and why. Each name that leads to a folder is read whole and sorted, then its entries are
 * looked at one by one, and a subfolder is walked in full before the next entry of its parent. A
 * failure becomes a record and the walk goes on, so the order of the list is the order of the
 * walk.
 */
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
	// A file of 4 to 7 bytes still counts as a database, with format 0. Bytes 02 00 00 00 after
	// the magic give 2. The cast keeps a high last byte from being shifted into the sign bit of an
	// int.
	const std::uint32_t version =
		n < 8 ? 0 : b[4] | b[5] << 8 | b[6] << 16 | std::uint32_t(b[7]) << 24;
	format = version >= 1 && version <= 3 ? int(version) : 0;
	return true;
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

class Walker {
public:
	explicit Walker(const WalkOptions &o) : o_(o) {}

	void name(const std::string &given);
	std::vector<Found> found;

private:
	std::string stopped() const { return o_.stopped ? o_.stopped() : std::string(); }
	void folder(int fd, const std::string &path, dev_t dev);
	void entry(int dir, const std::string &name, const std::string &path, dev_t dev,
		   const LibraryNames &names);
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
};

void Walker::name(const std::string &given)
{
	const std::string full = given.starts_with('/') ? given : join(o_.home, given);
	struct stat st;
	// stat follows links, so a link given by name that leads to a folder is walked, unlike one met
	// inside a folder.
	const bool exists = ::stat(full.c_str(), &st) == 0;
	if (exists && S_ISDIR(st.st_mode)) {
		if (std::string why = stopped(); !why.empty())
			return skip(given, "not walked, " + why);
		const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (fd < 0)
			return refuse(given, errno, "opening the folder");
		return folder(fd, given, st.st_dev);
	}
	// Whatever it is, the library says what it makes of it.
	Found f;
	f.path = given;
	f.full = full;
	// The record is kept whatever the bytes say; size and format stay 0 for what is missing or not
	// a regular file.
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

// Takes over fd: the DIR closes it on return, and it is closed by hand only where fdopendir
// failed. Parent folders stay open during the recursion, so descriptors in use grow with depth.
void Walker::folder(int fd, const std::string &path, dev_t dev)
{
	std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
	if (dir == nullptr) {
		refuse(path, errno, "reading the folder");
		::close(fd);
		return;
	}
	std::vector<std::string> names;
	LibraryNames library(::fpathconf(::dirfd(dir.get()), _PC_NAME_MAX));
	// readdir returns null both at the end and on an error, and only errno tells them apart. On an
	// error none of the names read so far is visited.
	errno = 0;
	while (const dirent *e = ::readdir(dir.get())) {
		if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
			names.emplace_back(e->d_name);
			library.add(names.back());
		}
	}
	if (errno != 0)
		return refuse(path, errno, "reading the folder");
	// std::string orders bytewise, whatever the locale.
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		// A stop inside a/b leaves a record for a/b, then one for a if it has names left.
		if (std::string why = stopped(); !why.empty())
			return skip(path, "not walked to its end, " + why);
		std::string base;
		if (!library_name(name, base))
			entry(::dirfd(dir.get()), name, path, dev, library);
	}
}

void Walker::entry(int dir, const std::string &name, const std::string &path, dev_t dev,
		   const LibraryNames &library)
{
	const std::string child = join(path, name);
	struct stat st;
	if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
		if (errno != ENOENT) // gone since the folder was read
			refuse(child, errno, "looking at it");
		return;
	}
	constexpr const char *LINK = "symbolic link, not followed";
	constexpr const char *MOUNT = "mount point of another file system, not entered";
	if (S_ISLNK(st.st_mode))
		return skip(child, LINK);
	if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
		return; // a FIFO, a socket or a device is no database file
	if (st.st_dev != dev && !o_.cross_devices)
		return skip(child, MOUNT);
	if (S_ISDIR(st.st_mode)) {
		// By descriptor, and never through a link: a folder renamed or
		// replaced by a link meanwhile is not followed.
		const int fd =
			::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
			return skip(child, LINK);
		if (fd < 0) {
			if (errno != ENOENT)
				refuse(child, errno, "opening the folder");
			return;
		}
		// Another file system may have been mounted between the fstatat and the open, so the
		// device is compared again on the descriptor itself.
		struct stat opened;
		if (::fstat(fd, &opened) == 0 && opened.st_dev != dev && !o_.cross_devices) {
			::close(fd);
			return skip(child, MOUNT);
		}
		return folder(fd, child, dev);
	}
	// Too short to hold the four-byte magic, so passed over with no record.
	if (st.st_size < 4)
		return;
	const int fd = open_to_read(dir, name.c_str(), O_NOFOLLOW);
	if (fd < 0) {
		if (errno == ELOOP)
			skip(child, LINK);
		else if (errno != ENOENT)
			refuse(child, errno, "opening it to read its first bytes");
		return;
	}
	Found f;
	f.path = child;
	f.full = child.starts_with('/') ? child : join(o_.home, child);
	f.size = st.st_size;
	// Cleared so that a failed read can be told from a file that merely starts with other bytes;
	// saved before close can change it.
	errno = 0;
	const bool database = database_bytes(fd, f.format);
	const int read_error = errno;
	::close(fd);
	if (!database && read_error != 0)
		return refuse(child, read_error, "reading its first bytes");
	if (!database)
		return;
	f.leftovers = library.may_hold_leftovers_of(name);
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
