// vesk_safe_replace [--clone] [--threads N] FILE...: the least work that
// replaces files safely, one after another in one process, as the yardstick
// for upgrading many files: copy each beside itself (by the kernel, as cp
// does; with --clone, one FICLONE that shares its extents), flush the copy,
// give it the original's owner and mode, rename it over the original, flush
// the folder.  With --threads, N files at once on N threads of the process,
// each taking the next file not yet taken, as a tree is upgraded at -j N.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what)
{
	std::fprintf(stderr, "vesk_safe_replace: %s: %s\n", what.c_str(), std::strerror(errno));
	std::exit(1);
}

class Fd {
public:
	explicit Fd(int fd = -1) : fd_(fd) {}
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd()
	{
		if (fd_ >= 0)
			::close(fd_);
	}
	int get() const { return fd_; }

private:
	int fd_;
};

void copy(int in, int out, off_t size, const std::string &path)
{
	off_t done = 0;
	while (done < size) {
		ssize_t n = ::copy_file_range(in, nullptr, out, nullptr,
					      static_cast<std::size_t>(size - done), 0);
		if (n <= 0)
			die(path);
		done += n;
	}
}

void replace(const std::string &path, bool clone)
{
	std::size_t slash = path.rfind('/');
	std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
	std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

	Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	if (in.get() < 0 || ::fstat(in.get(), &st) != 0)
		die(path);
	Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (dirfd.get() < 0)
		die(dir);
	std::string temp = ".";
	temp += base;
	temp += ".replace";
	Fd out(::openat(dirfd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
	if (out.get() < 0)
		die(temp);
	if (clone) {
		if (::ioctl(out.get(), FICLONE, in.get()) != 0)
			die(path);
	} else {
		copy(in.get(), out.get(), st.st_size, path);
	}
	if (::fsync(out.get()) != 0 || ::fchown(out.get(), st.st_uid, st.st_gid) != 0 ||
	    ::fchmod(out.get(), st.st_mode & 07777) != 0)
		die(temp);
	if (::renameat(dirfd.get(), temp.c_str(), dirfd.get(), base.c_str()) != 0)
		die(path);
	if (::fsync(dirfd.get()) != 0)
		die(dir);
}

} // namespace

int main(int argc, char *argv[])
{
	bool clone = false;
	long threads = 1;
	int first = 1;
	for (; first < argc; first++) {
		if (std::strcmp(argv[first], "--clone") == 0) {
			clone = true;
		} else if (std::strcmp(argv[first], "--threads") == 0 && first + 1 < argc) {
			char *end;
			threads = std::strtol(argv[++first], &end, 10);
			if (*end != '\0' || threads < 1)
				first = argc;
		} else {
			break;
		}
	}
	if (first >= argc) {
		std::fputs("usage: vesk_safe_replace [--clone] [--threads N] FILE...\n", stderr);
		return 2;
	}
	std::atomic<int> next{first};
	const auto work = [&] {
		for (int i; (i = next++) < argc;)
			replace(argv[i], clone);
	};
	std::vector<std::thread> others;
	for (long t = 1; t < threads; t++)
		others.emplace_back(work);
	work();
	for (std::thread &t : others)
		t.join();
	return 0;
}
