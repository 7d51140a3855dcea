// A file system of a test's own: a tmpfs of a given size, an image file made
// by mkfs and mounted through a loop device, a FUSE file system (exFAT,
// FAT, NTFS, bindfs, sshfs), or an overlay in the kernel or through FUSE.  All
// need root; where the machine refuses, unavailable() says why and the test
// skips.  A mount that cannot be unmounted fails the test that made it,
// saying why, and its FUSE daemon is ended.
#ifndef SUPPORT_MOUNT_H
#define SUPPORT_MOUNT_H

#include <cstdint>
#include <string>
#include <utility>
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
	std::string mount_options = ""; // beside loop, as mount -o takes them
};

// exFAT through exfat-fuse, on a loop device over an image of its own.
struct ExfatFuse {
	unsigned size_mib;
};

// FAT through fusefat, on an image of its own.
struct FatFuse {
	unsigned size_mib;
};

// NTFS through ntfs-3g, on an image of its own.
struct Ntfs3g {
	unsigned size_mib;
};

// bindfs with options over a directory of its own, backing().
struct Bindfs {
	std::vector<std::string> options = {};
};

// sshfs with this machine's SFTP server as its far side (backing()),
// spoken to over a pipe: what sshfs shows of a file does not depend on
// the ssh between.
struct Sshfs {};

// A lower directory (backing()) under an upper one (upper()) that lies on
// a tmpfs of upper_size: in the kernel, or through fuse-overlayfs.  The
// lower layer's files are laid there before it is mounted, as an image's
// layers are: a change to a lower layer under a mounted overlay is not
// bound to show.
struct Overlay {
	std::string upper_size;
	bool fuse = false;
	std::vector<std::pair<std::string, std::vector<std::uint8_t>>> lower = {};
};

class Mount {
public:
	explicit Mount(const Tmpfs &fs);
	explicit Mount(const Image &fs);
	explicit Mount(const ExfatFuse &fs);
	explicit Mount(const FatFuse &fs);
	explicit Mount(const Ntfs3g &fs);
	explicit Mount(const Bindfs &fs);
	explicit Mount(const Sshfs &fs);
	explicit Mount(const Overlay &fs);
	~Mount();
	Mount(const Mount &) = delete;
	Mount &operator=(const Mount &) = delete;

	// Empty when the file system is in place, otherwise why not.
	const std::string &unavailable() const { return why_; }
	const std::string &path() const { return root_; }
	std::string file(const std::string &name) const { return root_ + "/" + name; }
	// Where the files really are: the directory behind bindfs and sshfs,
	// an overlay's lower layer; and an overlay's upper layer.
	const std::string &backing() const { return backing_; }
	const std::string &upper() const { return upper_; }

private:
	void make_root();
	std::string make_dir(const std::string &name);
	// An image file of size_mib MiB made by mkfs.TYPE with options; "" or
	// why not.
	std::string make_image(const std::string &type, unsigned size_mib,
			       std::vector<std::string> options, std::string &image);
	// Runs name with args; "" where it succeeded (and its output in out),
	// else why not; a mount it made is taken down with the others.
	std::string mount_with(const std::string &name, const std::vector<std::string> &args,
			       const std::string &target);
	// "" once target is unmounted, else why not, each way tried.
	static std::string unmount(const std::string &target);
	Scratch scratch_; // holds the mount points, and the image
	std::string root_, why_, backing_, upper_, loop_;
	// What made each mount (a helper program, or the kernel's file
	// system), and where, in the order they were made.
	std::vector<std::pair<std::string, std::string>> mounted_;
};

// Grows or shrinks the file filler in dir until the file system there has
// exactly bytes available (statvfs's f_bavail), its data on disk: "" once
// it has, else why not.  Reserved space goes first, then single blocks
// written, so that it gets as near a full file system as the file system
// lets a file come.
std::string leave_free(const std::string &dir, const std::string &filler, std::uint64_t bytes);

// Sets the block hard limit of the quota of id, of type (USRQUOTA,
// GRPQUOTA), on the file system of dir to kib KiB (0: none); "" or why not.
std::string set_block_limit(const std::string &dir, int type, unsigned id, std::uint64_t kib);
// The bytes that quota counts now, or why not.
std::string quota_used(const std::string &dir, int type, unsigned id, std::uint64_t &bytes);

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
