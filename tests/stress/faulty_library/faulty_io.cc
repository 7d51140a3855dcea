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
// The kinds are the names of vesk::Call (io.h), ERRNO's names those of
// strerrorname_np.  Calls are counted from the
// start of the process, so the calls of an environment open count too; a
// call repeated after EINTR counts again.  TARGET is the path a call names,
// or for a call on a descriptor the path the descriptor refers to; RESULT
// is 0, or -NAME of the errno it failed with.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "errno_name.h"
#include "fs/io.h"

namespace vesk {
namespace {

[[noreturn]] void bad_setting(const char *text)
{
	std::fprintf(stderr, "VESK_FAULT: cannot use \"%s\"\n", text);
	std::abort();
}

class FaultyIo final : public IoWrapper {
public:
	FaultyIo() : IoWrapper(posix_io())
	{
		for (bool &c : chosen_)
			c = true;
		if (const char *setting = std::getenv("VESK_FAULT"); setting != nullptr && *setting)
			parse(setting);
		if (const char *path = std::getenv("VESK_FAULT_TRACE"); path != nullptr && *path)
			trace_ = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
	}

	int before(const CallArgs &args) override
	{
		if (!chosen_[static_cast<int>(args.call)])
			return 0;
		injected_ = ++count_ == fail_at_;
		// Named now: a descriptor's path is gone once it is closed.
		if (trace_ >= 0)
			label_ = target(args);
		return injected_ ? errno_ : 0;
	}

	void after(const CallArgs &args, int code) override
	{
		if (trace_ < 0 || !chosen_[static_cast<int>(args.call)])
			return;
		std::string line = std::to_string(count_) + '\t' + call_name(args.call) + '\t' +
				   label_ + '\t' + (code != 0 ? "-" + support::errno_name(code) : "0") +
				   (injected_ ? "\tinjected\n" : "\n");
		if (::write(trace_, line.data(), line.size()) < 0) {
			// A lost trace line shows up as a gap in the numbers.
		}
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
		errno_ = support::errno_named(name);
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
			for (int k = 0; k < call_count; k++)
				if (kind == call_names[k])
					chosen_[k] = known = true;
			if (!known)
				bad_setting(setting);
			s.remove_prefix(comma == std::string_view::npos ? s.size() : comma + 1);
		}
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
		if (path == nullptr || *path == '\0')
			return target(dirfd);
		if (path[0] == '/' || dirfd == AT_FDCWD)
			return path;
		return target(dirfd) + "/" + path;
	}
	static std::string target(const CallArgs &args)
	{
		if (args.call == Call::random)
			return "-";
		std::string t = target(args.fd, args.path);
		if (args.call == Call::rename)
			t += " -> " + target(args.fd2, args.path2);
		return t;
	}

	bool chosen_[call_count];
	unsigned long long count_ = 0;
	unsigned long long fail_at_ = 0; // 0: nothing fails
	bool injected_ = false;		 // the call in hand is the failed one
	std::string label_;		 // and its target, for the trace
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
