#include "mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "process.h"

namespace support {

namespace {

// The first of the places a system program lives that has it.
std::string system_program(const std::string &name)
{
	for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
		std::string path = dir + name;
		if (::access(path.c_str(), X_OK) == 0)
			return path;
	}
	return "";
}

// "" when the program ran and succeeded, else what went wrong.
std::string run_system(const std::string &name, std::vector<std::string> args)
{
	Command c;
	c.program = system_program(name);
	if (c.program.empty())
		return name + " is not installed";
	args.insert(args.begin(), name);
	c.argv = std::move(args);
	try {
		Result r = run(c);
		if (r.term_signal == 0 && r.exit_code == 0)
			return "";
		return name + " failed: " + describe(r);
	} catch (const std::system_error &e) {
		return e.what();
	}
}

} // namespace

void Mount::make_root()
{
	root_ = scratch_.file("root");
	if (::mkdir(root_.c_str(), 0755) != 0)
		throw std::system_error(errno, std::generic_category(), "mkdir " + root_);
}

Mount::Mount(const Tmpfs &fs) : scratch_("vesk-mount")
{
	make_root();
	const std::string options = "size=" + fs.size + ",mode=0755";
	if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0)
		mounted_ = true;
	else
		why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

Mount::Mount(const Image &fs) : scratch_("vesk-mount", "/var/tmp")
{
	make_root();
	const std::string image = scratch_.file("image");
	Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	if (!fd || ::ftruncate(fd.get(), off_t(fs.size_mib) << 20) != 0) {
		why_ = "image " + image + ": " + std::strerror(errno);
		return;
	}
	fd.reset();
	std::vector<std::string> mkfs = fs.mkfs_options;
	mkfs.push_back(image);
	std::string why = run_system("mkfs." + fs.type, mkfs);
	if (why.empty())
		why = run_system("mount", {"-o", "loop", "-t", fs.type, image, root_});
	if (why.empty())
		mounted_ = true;
	else
		why_ = "no " + fs.type + " file system here: " + why;
}

Mount::~Mount()
{
	if (mounted_)
		::umount2(root_.c_str(), MNT_DETACH);
}

ReadOnlyView::ReadOnlyView(const std::string &source, const std::string &target)
	: target_(target)
{
	if (::unshare(CLONE_NEWNS) != 0 ||
	    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why_ = std::string("private mount namespace: ") + std::strerror(errno);
		return;
	}
	if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
		why_ = std::string("bind mount: ") + std::strerror(errno);
		return;
	}
	mounted_ = true;
	if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
	    0) {
		why_ = std::string("read-only remount: ") + std::strerror(errno);
		return;
	}
	// Make sure that not even root can create a file there.
	const std::string probe = target + "/probe";
	int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (fd >= 0) {
		::close(fd);
		::unlink(probe.c_str());
		why_ = "root can still write through the read-only mount";
	}
}

ReadOnlyView::~ReadOnlyView()
{
	if (mounted_)
		::umount2(target_.c_str(), MNT_DETACH);
}

} // namespace support
