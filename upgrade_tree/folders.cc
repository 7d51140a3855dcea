#include "folders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "given.h"

namespace {

// Of the descriptors the process may have, the part held for the folders
// of files to be done: the rest is the walk's, the upgrades' in hand and
// the library's own.
constexpr std::size_t SHARE = 4; // a quarter
constexpr std::size_t LEAST = 4;

// The folder a name given leads to (or, for a file's, the one it ends in)
// reached again by the same rule, only where it is the one first found.
int reopen_given(const Folder &folder)
{
	Reached r;
	std::string detail;
	if (int code = reach(folder.name, r, detail)) {
		errno = code;
		return -1;
	}
	const int fd = open_folder(folder.of_file ? r.dir.get() : r.entry.get(), folder.of_file);
	if (fd >= 0 && !same_folder(fd, folder)) {
		::close(fd);
		errno = ENOENT;
		return -1;
	}
	return fd;
}

} // namespace

bool same_folder(int fd, const Folder &folder)
{
	struct stat st;
	return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == folder.dev &&
	       st.st_ino == folder.ino;
}

int open_folder(int at, bool of_file)
{
	const int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	// The library says what it makes of a folder it may not read.
	if (fd < 0 && errno == EACCES && of_file)
		return ::fcntl(at, F_DUPFD_CLOEXEC, 0);
	return fd;
}

Folder::Folder(std::shared_ptr<Folder> above, std::string name_, const struct stat &st, int fd_)
	: parent(std::move(above)), name(std::move(name_)), dev(st.st_dev), ino(st.st_ino), fd(fd_)
{
}

Folder::~Folder()
{
	if (fd >= 0)
		::close(fd);
	// A deep tree's folders go one at a time, not by recursion.
	auto up = std::move(parent);
	while (up && up.use_count() == 1)
		up = std::move(up->parent);
}

Folders &held_folders()
{
	static Folders folders;
	return folders;
}

Folders::Folders()
{
	rlimit limit;
	if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
		limit.rlim_cur = limit.rlim_max;
		::setrlimit(RLIMIT_NOFILE, &limit);
	}
	const long open_max = ::sysconf(_SC_OPEN_MAX);
	most_ = std::max<std::size_t>(open_max > 0 ? std::size_t(open_max) / SHARE : 0, LEAST);
}

std::shared_ptr<Folder> Folders::add(std::shared_ptr<Folder> parent, std::string name,
				     const struct stat &st, int fd)
{
	return std::make_shared<Folder>(std::move(parent), std::move(name), st, fd);
}

void Folders::walk_again(Folder &folder, int fd)
{
	std::lock_guard lock(mutex_);
	if (folder.fd >= 0 && !folder.walking)
		held_--;
	if (fd >= 0 && fd != folder.fd) {
		if (folder.fd >= 0)
			::close(folder.fd);
		folder.fd = fd;
	}
	folder.walking = true;
}

void Folders::let_go(Folder &folder)
{
	std::lock_guard lock(mutex_);
	folder.walking = false;
	if (folder.fd >= 0 && needed(folder) && held_ < most_) {
		held_++;
		return;
	}
	if (folder.fd >= 0)
		::close(folder.fd);
	folder.fd = -1;
}

void Folders::found_in(Folder &folder)
{
	std::lock_guard lock(mutex_);
	folder.files++;
	for (Folder *f = &folder; f != nullptr; f = f->parent.get())
		f->below++;
}

int Folders::open(Folder &folder)
{
	std::lock_guard lock(mutex_);
	if (folder.fd >= 0)
		return folder.fd;
	const int fd = reopen_locked(folder);
	if (fd >= 0) {
		// Held until its last file is done, past the share if need be: a
		// file in hand must have its folder.
		folder.fd = fd;
		folder.walking = false;
		held_++;
	}
	return fd;
}

void Folders::done(Folder &folder)
{
	std::lock_guard lock(mutex_);
	folder.files--;
	for (Folder *f = &folder; f != nullptr; f = f->parent.get()) {
		f->below--;
		close_unneeded(*f);
	}
}

void Folders::close_unneeded(Folder &folder)
{
	if (folder.fd < 0 || folder.walking || needed(folder))
		return;
	::close(folder.fd);
	folder.fd = -1;
	held_--;
}

int Folders::reopen(const Folder &folder)
{
	std::lock_guard lock(mutex_);
	return reopen_locked(folder);
}

int Folders::reopen_locked(const Folder &folder) const
{
	// The folders from this one up to the nearest one held, or to the
	// folder of the name given.
	std::vector<const Folder *> way = {&folder};
	while (way.back()->fd < 0 && way.back()->parent != nullptr)
		way.push_back(way.back()->parent.get());
	const Folder &from = *way.back();
	way.pop_back();
	int fd = from.fd;
	if (fd >= 0 && way.empty())
		return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
	bool owned = false;
	if (fd < 0) {
		if ((fd = reopen_given(from)) < 0)
			return -1;
		owned = true;
	}
	for (auto f = way.rbegin(); f != way.rend(); ++f) {
		const int next = ::openat(fd, (*f)->name.c_str(),
					  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
		const int code = errno;
		if (owned)
			::close(fd);
		if (next < 0) {
			errno = code;
			return -1;
		}
		if (!same_folder(next, **f)) {
			::close(next);
			errno = ENOENT;
			return -1;
		}
		fd = next;
		owned = true;
	}
	return fd;
}
