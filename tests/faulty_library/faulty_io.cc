// The seam of the fault-injecting build: the plain system calls, except that
// one chosen call fails.
//
//   VESK_FAULT=K:ERRNO[:KIND,KIND...]   the K-th call (from 1) of the named
//                                       kinds, or of any kind when none is
//                                       named, fails with ERRNO (a name such
//                                       as EIO or a number) and is not made
//   VESK_FAULT_TRACE=PATH               appends one line per counted call:
//                                       "N<TAB>KIND<TAB>TARGET<TAB>RESULT"
//                                       and "<TAB>injected" on the failed one
//
// The kinds are the members of vesk::Io: open close pread pwrite copy_range
// fsync fstat stat readlink fchmod fchown getflags setflags xattrs acl
// rename unlink flock random, and the two hints writeback (start_writeback)
// and advise.  Calls are counted
// from the start of the process, so the calls of an environment open count
// too; a call repeated after EINTR counts again.  TARGET is the
// path a call names, or for a call on a descriptor the path the descriptor
// refers to; RESULT is the value returned, or -NAME of its errno.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "io.h"

namespace vesk {
namespace {

constexpr const char *kind_names[] = {
	"open",  "close",  "pread",  "pwrite", "copy_range", "fsync",  "fstat", "stat",
	"readlink", "fchmod", "fchown", "getflags", "setflags", "xattrs", "acl",
	"rename", "unlink",     "flock", "random", "writeback", "advise",
};
enum Kind { OPEN, CLOSE, PREAD, PWRITE, COPY_RANGE, FSYNC, FSTAT, STAT,
	    READLINK, FCHMOD, FCHOWN, GETFLAGS, SETFLAGS, XATTRS, ACL,
	    RENAME, UNLINK, FLOCK, RANDOM, WRITEBACK, ADVISE, KINDS };

struct ErrnoName {
	const char *name;
	int value;
};
constexpr ErrnoName errno_names[] = {
	{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EINTR", EINTR},   {"EPERM", EPERM},
	{"EACCES", EACCES}, {"EROFS", EROFS},   {"EDQUOT", EDQUOT}, {"ENOMEM", ENOMEM},
	{"EAGAIN", EAGAIN}, {"ENOENT", ENOENT}, {"EBADF", EBADF},   {"EEXIST", EEXIST},
	{"EXDEV", EXDEV},   {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EOPNOTSUPP", EOPNOTSUPP},
	{"EWOULDBLOCK", EWOULDBLOCK}, {"EISDIR", EISDIR}, {"ENOTDIR", ENOTDIR},
	{"ENAMETOOLONG", ENAMETOOLONG}, {"EFBIG", EFBIG}, {"ESPIPE", ESPIPE},
	{"ENOTTY", ENOTTY}, {"ELOOP", ELOOP}, {"ENODATA", ENODATA},
};

std::string errno_text(int e)
{
	for (const auto &n : errno_names)
		if (n.value == e)
			return n.name;
	return std::to_string(e);
}

[[noreturn]] void bad_setting(const char *text)
{
	std::fprintf(stderr, "VESK_FAULT: cannot use \"%s\"\n", text);
	std::abort();
}

class FaultyIo final : public Io {
public:
	FaultyIo() : real_(posix_io())
	{
		for (bool &c : chosen_)
			c = true;
		if (const char *setting = std::getenv("VESK_FAULT"); setting != nullptr && *setting)
			parse(setting);
		if (const char *path = std::getenv("VESK_FAULT_TRACE"); path != nullptr && *path)
			trace_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	}

	int open_at(int dirfd, const char *path, int flags, mode_t mode) override
	{
		return call(OPEN, [&] { return target(dirfd, path); },
			    [&] { return real_.open_at(dirfd, path, flags, mode); });
	}
	int close(int fd) override
	{
		return call(CLOSE, [&] { return target(fd); },
			    [&] { return real_.close(fd); });
	}
	ssize_t pread(int fd, void *buf, size_t len, off_t off) override
	{
		return call(PREAD, [&] { return target(fd); },
			    [&] { return real_.pread(fd, buf, len, off); });
	}
	ssize_t pwrite(int fd, const void *buf, size_t len, off_t off) override
	{
		return call(PWRITE, [&] { return target(fd); },
			    [&] { return real_.pwrite(fd, buf, len, off); });
	}
	ssize_t copy_range(int in, off_t in_off, int out, off_t out_off, size_t len) override
	{
		return call(COPY_RANGE, [&] { return target(out); },
			    [&] { return real_.copy_range(in, in_off, out, out_off, len); });
	}
	int fsync(int fd) override
	{
		return call(FSYNC, [&] { return target(fd); },
			    [&] { return real_.fsync(fd); });
	}
	int fstat(int fd, struct stat *st) override
	{
		return call(FSTAT, [&] { return target(fd); },
			    [&] { return real_.fstat(fd, st); });
	}
	int stat_at(int dirfd, const char *path, struct stat *st, int flags) override
	{
		return call(STAT, [&] { return target(dirfd, path); },
			    [&] { return real_.stat_at(dirfd, path, st, flags); });
	}
	ssize_t readlink_at(int dirfd, const char *path, char *buf, size_t len) override
	{
		return call(READLINK, [&] { return target(dirfd, path); },
			    [&] { return real_.readlink_at(dirfd, path, buf, len); });
	}
	int fchmod(int fd, mode_t mode) override
	{
		return call(FCHMOD, [&] { return target(fd); },
			    [&] { return real_.fchmod(fd, mode); });
	}
	int fchown(int fd, uid_t uid, gid_t gid) override
	{
		return call(FCHOWN, [&] { return target(fd); },
			    [&] { return real_.fchown(fd, uid, gid); });
	}
	int get_flags(int fd, int *flags) override
	{
		return call(GETFLAGS, [&] { return target(fd); },
			    [&] { return real_.get_flags(fd, flags); });
	}
	int set_flags(int fd, int flags) override
	{
		return call(SETFLAGS, [&] { return target(fd); },
			    [&] { return real_.set_flags(fd, flags); });
	}
	int copy_xattrs(int from, int to) override
	{
		return call(XATTRS, [&] { return target(to); },
			    [&] { return real_.copy_xattrs(from, to); });
	}
	int copy_acl(int from, int to) override
	{
		return call(ACL, [&] { return target(to); },
			    [&] { return real_.copy_acl(from, to); });
	}
	int rename_at(int olddir, const char *oldname, int newdir, const char *newname) override
	{
		return call(RENAME,
			    [&] { return target(olddir, oldname) + " -> " + target(newdir, newname); },
			    [&] { return real_.rename_at(olddir, oldname, newdir, newname); });
	}
	int unlink_at(int dirfd, const char *name) override
	{
		return call(UNLINK, [&] { return target(dirfd, name); },
			    [&] { return real_.unlink_at(dirfd, name); });
	}
	int flock(int fd, int op) override
	{
		return call(FLOCK, [&] { return target(fd); },
			    [&] { return real_.flock(fd, op); });
	}
	int random(void *buf, size_t len) override
	{
		return call(RANDOM, [&] { return std::string("-"); },
			    [&] { return real_.random(buf, len); });
	}
	int start_writeback(int fd, off_t off, off_t len) override
	{
		return call(WRITEBACK, [&] { return target(fd); },
			    [&] { return real_.start_writeback(fd, off, len); });
	}
	int advise(int fd, off_t off, off_t len, int advice) override
	{
		return call(ADVISE, [&] { return target(fd); },
			    [&] { return real_.advise(fd, off, len, advice); });
	}

private:
	void parse(const char *setting)
	{
		std::string_view s(setting);
		auto colon = s.find(':');
		if (colon == std::string_view::npos)
			bad_setting(setting);
		char *end;
		std::string count(s.substr(0, colon));
		fail_at_ = std::strtoull(count.c_str(), &end, 10);
		if (*end != '\0' || fail_at_ == 0)
			bad_setting(setting);
		s.remove_prefix(colon + 1);
		colon = s.find(':');
		std::string name(s.substr(0, colon));
		errno_ = 0;
		for (const auto &n : errno_names)
			if (name == n.name)
				errno_ = n.value;
		if (errno_ == 0) {
			errno_ = static_cast<int>(std::strtol(name.c_str(), &end, 10));
			if (*end != '\0' || errno_ <= 0)
				bad_setting(setting);
		}
		if (colon == std::string_view::npos)
			return;
		for (bool &c : chosen_)
			c = false;
		s.remove_prefix(colon + 1);
		while (!s.empty()) {
			auto comma = s.find(',');
			std::string_view kind = s.substr(0, comma);
			bool known = false;
			for (int k = 0; k < KINDS; k++)
				if (kind == kind_names[k])
					chosen_[k] = known = true;
			if (!known)
				bad_setting(setting);
			s.remove_prefix(comma == std::string_view::npos ? s.size() : comma + 1);
		}
	}

	// what names the call's target; it is worked out only for the trace.
	template <class What, class F> auto call(Kind kind, What what, F real) -> decltype(real())
	{
		if (!chosen_[kind])
			return real();
		unsigned long long n = ++count_;
		bool inject = n == fail_at_;
		std::string label = trace_ >= 0 ? what() : std::string();
		decltype(real()) r = inject ? -errno_ : real();
		if (trace_ >= 0) {
			std::string line = std::to_string(n) + '\t' + kind_names[kind] + '\t' +
					   label + '\t' +
					   (r < 0 ? "-" + errno_text(static_cast<int>(-r))
						  : std::to_string(r)) +
					   (inject ? "\tinjected\n" : "\n");
			if (::write(trace_, line.data(), line.size()) < 0) {
				// A lost trace line shows up as a gap in the numbers.
			}
		}
		return r;
	}

	// The path a descriptor refers to, read without going through the seam.
	static std::string target(int fd)
	{
		if (fd == AT_FDCWD)
			return ".";
		char buf[4096];
		std::string link = "/proc/self/fd/" + std::to_string(fd);
		ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
		return n > 0 ? std::string(buf, static_cast<std::size_t>(n))
			     : "fd" + std::to_string(fd);
	}
	static std::string target(int dirfd, const char *path)
	{
		if (path[0] == '/' || dirfd == AT_FDCWD)
			return path;
		if (path[0] == '\0')
			return target(dirfd);
		return target(dirfd) + "/" + path;
	}

	Io &real_;
	bool chosen_[KINDS];
	unsigned long long count_ = 0;
	unsigned long long fail_at_ = 0; // 0: nothing fails
	int errno_ = 0;
	int trace_ = -1;
};

} // namespace

Io &default_io()
{
	static FaultyIo instance;
	return instance;
}

} // namespace vesk
