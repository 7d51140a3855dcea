// A name given on the command line, followed as the library follows a
// name: a symbolic link only where every link on the way belongs to the
// caller, to root or to the owner of what the chain ends at.  What it ends
// at is then judged on a descriptor of its own, never looked up again.
#ifndef VESK_UPGRADE_TREE_GIVEN_H
#define VESK_UPGRADE_TREE_GIVEN_H

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

// An open descriptor, closed when it goes.
class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(other.release()) {}
	Fd &operator=(Fd &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	~Fd() { reset(); }
	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			::close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

// Where a name leads.
struct Reached {
	Fd dir;		  // O_PATH: the folder that holds the entry
	std::string base; // its name there ("." or ".." for a folder named so)
	Fd entry;	  // O_PATH, the entry itself, never a link
	struct stat st{}; // of entry
	bool last_was_link = false; // the name itself ends in a link
};

// What fd is a descriptor of, as the kernel names it, or "descriptor N".
std::string path_of(int fd);

// Walks path a component at a time from "/" or the current directory:
// 0, or the system's code, with detail saying which link was refused
// ("link PATH belongs to uid N") or else empty.
int reach(const std::string &path, Reached &out, std::string &detail);

#endif
