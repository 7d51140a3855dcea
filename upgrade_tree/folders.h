// The folders a run holds open: those being walked, and those whose
// database files are still to be done, each shared by its files, so that
// a file is upgraded in the folder the walk found it in, whatever has been
// renamed above it since.  Only a share of the descriptors the process may
// have is held for files; a folder let go is opened again when its files'
// turn comes, from the nearest folder held above it, a name at a time and
// never through a link, and only where each is still the folder the walk
// found.
#ifndef VESK_UPGRADE_TREE_FOLDERS_H
#define VESK_UPGRADE_TREE_FOLDERS_H

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

struct Folder {
	Folder(std::shared_ptr<Folder> above, std::string name_, const struct stat &st, int fd_);
	~Folder();
	Folder(const Folder &) = delete;
	Folder &operator=(const Folder &) = delete;

	// Null for the folder of a name given, whose name is then that name
	// as this process takes it.  Set once, as found.
	std::shared_ptr<Folder> parent;
	std::string name;
	// The name given was a file's, and this is the folder it ends in.
	bool of_file = false;
	dev_t dev;
	ino_t ino;

private:
	friend class Folders;
	int fd = -1;		// -1 where let go
	bool walking = true;	// the walk holds it, within its own bound
	std::size_t files = 0;	// database files found in it and not yet done
	std::size_t below = 0;	// and in the folders under it
};

class Folders {
public:
	// Raises the soft limit on descriptors to the hard one, and takes a
	// share of it.
	Folders();

	// A folder the walk opened on fd, which it now owns.
	std::shared_ptr<Folder> add(std::shared_ptr<Folder> parent, std::string name,
				    const struct stat &st, int fd);
	// Its descriptor where one is held, by the walk or for its files.
	int fd(const Folder &folder) const { return folder.fd; }
	// The walk takes it up again on fd (from reopen), or as it is held.
	void walk_again(Folder &folder, int fd);
	// The walk is done with it for now: held on for its files, within the
	// share, else closed.
	void let_go(Folder &folder);
	void found_in(Folder &folder);

	// A descriptor of the folder of a file whose turn it is, valid until
	// done(folder): held, or opened again (-1 with errno where it cannot
	// be, ENOENT where it is no longer the folder found).
	int open(Folder &folder);
	void done(Folder &folder);

	// A new descriptor of folder, from the nearest one held above it or
	// from its name given; -1 with errno, ENOENT where any folder on the
	// way is not the one first found.
	int reopen(const Folder &folder);

private:
	bool needed(const Folder &folder) const
	{
		return folder.files > 0 || (folder.parent == nullptr && folder.below > 0);
	}
	void close_unneeded(Folder &folder);
	int reopen_locked(const Folder &folder) const;

	std::mutex mutex_;
	std::size_t most_;	// descriptors held for files
	std::size_t held_ = 0;
};

// The process's one set of folders held.
Folders &held_folders();

// Is fd the folder as the walk found it?
bool same_folder(int fd, const Folder &folder);

// A descriptor to read the folder that at (O_PATH) is; for the folder of a
// file given, at itself where the folder may not be read.  -1 with errno.
int open_folder(int at, bool of_file);

#endif
