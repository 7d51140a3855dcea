#include "mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <gtest/gtest.h>

#include "process.h"

namespace support {

void Mount::make_root()
{
	root_ = make_dir("root");
}

std::string Mount::make_dir(const std::string &name)
{
	const std::string dir = scratch_.file(name);
	if (::mkdir(dir.c_str(), 0755) != 0)
		throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
	return dir;
}

std::string Mount::make_image(const std::string &type, unsigned size_mib,
			      std::vector<std::string> options, std::string &image)
{
	image = scratch_.file("image");
	Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	// The file gets its length without its blocks. The cast comes before the shift, since 4096 MiB
	// shifted as a 32-bit unsigned would wrap to 0; 64 gives 67108864 bytes.
	if (!fd || ::ftruncate(fd.get(), off_t(size_mib) << 20) != 0)
		return "image " + image + ": " + std::strerror(errno);
	fd.reset();
	// The image follows the options, as the last argument of mkfs.
	options.push_back(image);
	return run_system("mkfs." + type, options);
}

std::string Mount::mount_with(const std::string &name, const std::vector<std::string> &args,
			      const std::string &target)
{
	std::string why = run_system(name, args);
	// Some (fusefat, without /dev/fuse) say nothing and exit 0 where they
	// could not mount: the folder must be another file system's now.
	struct stat at, above;
	if (why.empty() && ::stat(target.c_str(), &at) == 0 &&
	    ::stat((target + "/..").c_str(), &above) == 0 && at.st_dev == above.st_dev)
		why = name + " exited 0 but mounted nothing on " + target;
	if (why.empty())
		mounted_.push_back({name, target});
	return why;
}

Mount::Mount(const Tmpfs &fs) : scratch_("vesk-mount")
{
	make_root();
	const std::string options = "size=" + fs.size + ",mode=0755";
	if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, options.c_str()) == 0)
		mounted_.push_back({"tmpfs", root_});
	else
		why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
}

Mount::Mount(const Image &fs) : scratch_("vesk-mount", "/var/tmp")
{
	make_root();
	std::string image;
	std::string why = make_image(fs.type, fs.size_mib, fs.mkfs_options, image);
	if (why.empty())
		why = mount_with("mount",
				 {"-o",
				  fs.mount_options.empty() ? "loop" : "loop," + fs.mount_options,
				  "-t", fs.type, image, root_},
				 root_);
	if (!why.empty())
		why_ = "no " + fs.type + " file system here: " + why;
}

Mount::Mount(const ExfatFuse &fs) : scratch_("vesk-mount", "/var/tmp")
{
	make_root();
	std::string image, device;
	std::string why = make_image("exfat", fs.size_mib, {}, image);
	if (why.empty())
		why = run_system("losetup", {"--find", "--show", image}, &device);
	if (why.empty()) {
		// losetup prints the device with a newline after it: "/dev/loop0\n" is cut to
		// "/dev/loop0". It is stored before the mount is tried, so the destructor detaches the
		// device even where that mount fails.
		loop_ = device.substr(0, device.find('\n'));
		why = mount_with("mount.exfat-fuse", {loop_, root_}, root_);
	}
	if (!why.empty())
		why_ = "no exFAT through FUSE here: " + why;
}

Mount::Mount(const FatFuse &fs) : scratch_("vesk-mount", "/var/tmp")
{
	make_root();
	std::string image;
	std::string why = make_image("vfat", fs.size_mib, {}, image);
	if (why.empty())
		// The files are the caller's, as on a FAT file system a user
		// mounts: fusefat would show them as root's to a normal user.
		why = mount_with("fusefat",
				 {"-o",
				  "rw+,uid=" + std::to_string(::geteuid()) +
					  ",gid=" + std::to_string(::getegid()),
				  image, root_},
				 root_);
	if (!why.empty())
		why_ = "no FAT through FUSE here: " + why;
}

Mount::Mount(const Ntfs3g &fs) : scratch_("vesk-mount", "/var/tmp")
{
	make_root();
	std::string image;
	// -f: no zeroing of the whole image; -F: an image, not a device.
	std::string why = make_image("ntfs", fs.size_mib, {"-q", "-f", "-F"}, image);
	if (why.empty())
		why = mount_with("ntfs-3g", {image, root_}, root_);
	if (!why.empty())
		why_ = "no NTFS through ntfs-3g here: " + why;
}

Mount::Mount(const Bindfs &fs) : scratch_("vesk-mount")
{
	make_root();
	backing_ = make_dir("backing");
	std::vector<std::string> args = fs.options;
	args.insert(args.end(), {backing_, root_});
	if (std::string why = mount_with("bindfs", args, root_); !why.empty())
		why_ = "no bindfs here: " + why;
}

Mount::Mount(const Sshfs &) : scratch_("vesk-mount")
{
	make_root();
	backing_ = make_dir("far");
	const std::string server = system_program("sftp-server");
	if (server.empty()) {
		why_ = "no SFTP server (openssh-sftp-server) here for sshfs to speak to";
		return;
	}
	// sshfs runs this in place of ssh; the server's errors would hold the
	// pipes of whoever mounted.
	const std::string ssh = scratch_.file("ssh");
	// The script ignores the arguments sshfs gives it, the host name among them, so no network
	// connection is made; exec leaves the server itself on sshfs's pipes.
	const std::string script = "#!/bin/sh\nexec " + server + " 2>/dev/null\n";
	Fd fd(::open(ssh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
	if (!fd || ::write(fd.get(), script.data(), script.size()) != ssize_t(script.size())) {
		why_ = "writing " + ssh + ": " + std::strerror(errno);
		return;
	}
	// Closed before sshfs starts: Linux refuses to execute a file that is still open for writing
	// (ETXTBSY).
	fd.reset();
	if (std::string why = mount_with("sshfs", {"-o", "ssh_command=" + ssh,
						   "localhost:" + backing_, root_},
					  root_);
	    !why.empty())
		why_ = "no sshfs here: " + why;
}

Mount::Mount(const Overlay &fs) : scratch_("vesk-mount")
{
	make_root();
	backing_ = make_dir("lower");
	for (const auto &[name, bytes] : fs.lower) {
		const std::string path = backing_ + "/" + name;
		Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
		if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size()))
			throw std::system_error(errno, std::generic_category(), "writing " + path);
	}
	const std::string top = make_dir("upper");
	const std::string options = "size=" + fs.upper_size + ",mode=0755";
	if (::mount("tmpfs", top.c_str(), "tmpfs", 0, options.c_str()) != 0) {
		why_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
		return;
	}
	mounted_.push_back({"tmpfs", top});
	upper_ = top + "/upper";
	const std::string work = top + "/work";
	if (::mkdir(upper_.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0)
		throw std::system_error(errno, std::generic_category(), "mkdir in " + top);
	const std::string layers = "lowerdir=" + backing_ + ",upperdir=" + upper_ + ",workdir=" + work;
	if (fs.fuse) {
		if (std::string why = mount_with("fuse-overlayfs", {"-o", layers, root_}, root_);
		    !why.empty())
			why_ = "no fuse-overlayfs here: " + why;
	} else if (::mount("overlay", root_.c_str(), "overlay", 0, layers.c_str()) == 0) {
		mounted_.push_back({"overlay", root_});
	} else {
		why_ = std::string("cannot mount an overlay: ") + std::strerror(errno);
	}
}

namespace {

// Is target a mount point in this process's view (as /proc/self/mountinfo
// has it, its blanks and the like escaped in octal)?
bool mounted(const std::string &target)
{
	std::ifstream info("/proc/self/mountinfo");
	std::string line;
	while (std::getline(info, line)) {
		std::istringstream fields(line);
		std::string id, parent, device, root, point;
		fields >> id >> parent >> device >> root >> point;
		std::string unescaped;
		for (std::size_t i = 0; i < point.size(); i++) {
			if (point[i] == '\\' && i + 3 < point.size()) {
				unescaped += char(std::stoi(point.substr(i + 1, 3), nullptr, 8));
				i += 3;
			} else {
				unescaped += point[i];
			}
		}
		if (unescaped == target)
			return true;
	}
	return false;
}

// The processes this one may signal that were started with target among
// their arguments: the FUSE daemon that serves a mount on it, found by what
// it serves, never another's.
std::vector<pid_t> serving(const std::string &target)
{
	std::vector<pid_t> found;
	for (const auto &e : std::filesystem::directory_iterator("/proc")) {
		const std::string name = e.path().filename();
		if (name.find_first_not_of("0123456789") != std::string::npos)
			continue;
		const pid_t pid = std::stoi(name);
		std::ifstream in(e.path() / "cmdline");
		std::string arg;
		bool serves = false;
		while (std::getline(in, arg, '\0'))
			serves = serves || arg == target;
		if (serves && pid != ::getpid() && ::kill(pid, 0) == 0)
			found.push_back(pid);
	}
	return found;
}

std::string comm_of(pid_t pid)
{
	std::string name;
	std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
	return name;
}

// Ends pid, which may take a moment to unmount what it serves.
bool end_process(pid_t pid)
{
	const auto gone = [pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; };
	::kill(pid, SIGTERM);
	if (wait_until(gone, std::chrono::seconds(5)))
		return true;
	::kill(pid, SIGKILL);
	return wait_until(gone, std::chrono::seconds(5));
}

} // namespace

std::string Mount::unmount(const std::string &target)
{
	if (::umount2(target.c_str(), 0) == 0)
		return "";
	std::string why = std::string("umount2: ") + std::strerror(errno);
	if (::umount2(target.c_str(), MNT_DETACH) == 0)
		return "";
	why += std::string("; lazily: ") + std::strerror(errno);
	// A user's FUSE mount is taken down by the helper that made it.
	const std::string helper = run_system("fusermount3", {"-u", "-z", target});
	if (helper.empty())
		return "";
	return why + "; " + helper;
}

Mount::~Mount()
{
	for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
		const auto &[made_by, target] = *it;
		const std::string why = unmount(target);
		if (why.empty())
			continue;
		// Failed, it would be left behind with its daemon: the test is
		// told, and what serves it ended.
		std::string done;
		for (pid_t pid : serving(target)) {
			done += "; its daemon, process " + std::to_string(pid) + " (" + comm_of(pid) + "), ";
			done += end_process(pid) ? "ended" : "would not end";
		}
		done += mounted(target) ? "; still mounted" : "; unmounted once its daemon ended";
		ADD_FAILURE() << "the mount on " << target << " (" << made_by
			      << ") could not be unmounted: " << why << done;
	}
	// Where the FUSE daemon still holds it, the device goes when it lets go.
	if (!loop_.empty())
		if (std::string why = run_system("losetup", {"--detach", loop_}); !why.empty())
			ADD_FAILURE() << "the loop device " << loop_ << " could not be detached: " << why;
}

ReadOnlyView::ReadOnlyView(const std::string &source, const std::string &target)
	: target_(target)
{
	// A new namespace starts with copies of the mounts that may still be shared with the old one.
	// Making them private, from the root down, keeps the bind mount below from spreading back to
	// the rest of the machine.
	if (::unshare(CLONE_NEWNS) != 0 ||
	    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		why_ = std::string("private mount namespace: ") + std::strerror(errno);
		return;
	}
	if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
		why_ = std::string("bind mount: ") + std::strerror(errno);
		return;
	}
	// Set before the remount, so the destructor also removes a bind mount that could not be made
	// read-only.
	mounted_ = true;
	// A second call is needed because the kernel ignores MS_RDONLY when a bind mount is first
	// made.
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

// Undoes the mount alone; the process stays in its private namespace.
ReadOnlyView::~ReadOnlyView()
{
	if (mounted_)
		::umount2(target_.c_str(), MNT_DETACH);
}

namespace {

std::string quotactl(const std::string &dir, int cmd, unsigned id, struct dqblk &q)
{
	Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd)
		return dir + ": " + std::strerror(errno);
#ifdef SYS_quotactl_fd
	if (::syscall(SYS_quotactl_fd, fd.get(), cmd, id, &q) != 0)
		return "quotactl on " + dir + ": " + std::strerror(errno);
	return "";
#else
	return "no quotactl_fd in this system's headers";
#endif
}

} // namespace

std::string set_block_limit(const std::string &dir, int type, unsigned id, std::uint64_t kib)
{
	struct dqblk q = {};
	q.dqb_bhardlimit = kib;
	q.dqb_valid = QIF_BLIMITS;
	return quotactl(dir, QCMD(Q_SETQUOTA, type), id, q);
}

std::string quota_used(const std::string &dir, int type, unsigned id, std::uint64_t &bytes)
{
	struct dqblk q = {};
	std::string why = quotactl(dir, QCMD(Q_GETQUOTA, type), id, q);
	bytes = q.dqb_curspace;
	return why;
}

std::string leave_free(const std::string &dir, const std::string &filler, std::uint64_t bytes)
{
	Fd fd(::open(filler.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
	if (!fd)
		return "opening " + filler + ": " + std::strerror(errno);
	std::uint64_t avail = 0, shrunk_at = 0;
	// A file system frees and counts in its own time: each step is looked
	// at again once it is on disk.
	for (int step = 0; step < 200; step++) {
		Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		struct statvfs st;
		if (!d || ::syncfs(d.get()) != 0 || ::fstatvfs(d.get(), &st) != 0)
			return "looking at " + dir + ": " + std::strerror(errno);
		const off_t block = off_t(st.f_frsize);
		avail = std::uint64_t(st.f_bavail) * st.f_frsize;
		if (avail == bytes)
			return "";
		struct stat fs;
		if (::fstat(fd.get(), &fs) != 0)
			return "looking at " + filler + ": " + std::strerror(errno);
		if (avail < bytes) {
			// btrfs frees none of an extent that the file still holds a
			// part of: where a shrink gave nothing, the filler starts over.
			const off_t less = off_t((bytes - avail + block - 1) / block * block);
			const off_t size = avail == shrunk_at || fs.st_size <= less ? 0 : fs.st_size - less;
			shrunk_at = avail;
			if (::ftruncate(fd.get(), size) != 0)
				return "shrinking " + filler + ": " + std::strerror(errno);
			continue;
		}
		// What a reservation asks beside its blocks is not known here:
		// less and less is asked until the file system gives it.
		off_t more = off_t(avail - bytes) / block * block;
		while (more >= block && ::posix_fallocate(fd.get(), fs.st_size, more) != 0)
			more = more > 8 * block ? more / block * 3 / 4 * block : more - block;
		if (more >= block)
			continue;
		const std::vector<char> zeros(std::size_t(std::min<std::uint64_t>(avail - bytes, block)));
		if (::pwrite(fd.get(), zeros.data(), zeros.size(), fs.st_size) != ssize_t(zeros.size()) ||
		    ::fsync(fd.get()) != 0)
			break;
	}
	return "cannot leave " + std::to_string(bytes) + " bytes free in " + dir + ": " +
	       std::to_string(avail) + " are";
}

} // namespace support
