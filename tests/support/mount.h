// A file system of a test's own: a tmpfs of a given size, or an image file
// made by mkfs and mounted through a loop device.  Both need root; where the
// machine refuses, unavailable() says why and the test skips.
#ifndef SUPPORT_MOUNT_H
#define SUPPORT_MOUNT_H

#include <string>
#include <vector>

#include "scratch.h"

namespace support {

struct Tmpfs {
	std::string size; // as tmpfs takes it ("256k")
};

struct Image {
	std::string type;     // mkfs.TYPE makes it
	unsigned size_mib;    // of the sparse image file
	std::vector<std::string> mkfs_options = {};
};

class Mount {
public:
	explicit Mount(const Tmpfs &fs);
	explicit Mount(const Image &fs);
	~Mount();
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	// Empty when the file system is in place, otherwise why not.
	const std::string &unavailable() const { return why_; }
	const std::string &path() const { return root_; }
	std::string file(const std::string &name) const { return root_ + "/" + name; }

private:
	void make_root();
	Scratch scratch_; // holds the mount point, and the image
	std::string root_, why_;
	bool mounted_ = false;
};

// A read-only bind mount of a directory, seen by this process and its
// children only (it moves the process into a mount namespace of its own).
// Root may write anywhere else, so this is how a test gets a directory it
// cannot write.  Needs root; where the machine refuses, unavailable() says
// why.
class ReadOnlyView {
public:
	ReadOnlyView(const std::string &source, const std::string &target);
	~ReadOnlyView();
	ReadOnlyView(const ReadOnlyView &) = delete;
	ReadOnlyView &operator=(const ReadOnlyView &) = delete;

	// Empty when the view is in place, otherwise why not.
	const std::string &unavailable() const { return why_; }

private:
	std::string target_, why_;
	bool mounted_ = false;
};

} // namespace support

#endif
