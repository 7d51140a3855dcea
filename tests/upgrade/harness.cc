/*
 * Runs the built upgrade tool as a child process and captures the state of files, so that tests
 * can compare what was there before a run with what is there after. A Run becomes a command, the
 * command a process, and its end a Result with output and status. System calls that fail while a
 * file is examined throw, except where a file system merely lacks attributes or flags.
 */
#include "harness.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace e2e {

support::Command tool_command(const Run &run)
{
	support::Command c;
	c.program = VESK_UPGRADE_PATH;
	// Argument 0 is this bare name wherever the program lies; upgrade_report begins with the same
	// name.
	c.argv = {"vesk_upgrade"};
	c.argv.insert(c.argv.end(), run.args.begin(), run.args.end());
	c.library_dir = VESK_LIBRARY_DIR;
	c.cwd = run.cwd;
	c.env = run.env;
	c.user = run.user;
	c.file_size_limit = run.file_size_limit;
	return c;
}

support::Result run_tool(const Run &run)
{
	support::Process p(tool_command(run));
	// A zombie has ended; its pipes are at their end too.
	if (!support::wait_until([&] { return p.state() == 'Z'; }, std::chrono::minutes(1)))
		p.send(SIGKILL);
	// Also reaps a tool just killed for taking over a minute; its result then shows the signal.
	return p.wait();
}

// Gives an empty string when the tool can run as that user, otherwise the reason. It is tried for
// real with -V, since being root does not prove that the other user can reach the program and its
// libraries.
std::string cannot_run_as(const support::User &user)
{
	if (::geteuid() != 0)
		return "running the tool as another user needs root";
	Run probe({"-V"});
	probe.user = user;
	try {
		support::Result r = run_tool(probe);
		if (r.exit_code == 0 && r.out == "vesk 3.3.11\n")
			return "";
		return "the built tool does not run as uid " + std::to_string(user.uid) + ": " +
		       support::describe(r);
	} catch (const std::system_error &e) {
		return "the built tool does not run as uid " + std::to_string(user.uid) + ": " +
		       e.what();
	}
}

// The flags of chattr that a user sets, not those a file system sets itself.
constexpr int USER_FLAGS = FS_APPEND_FL | FS_IMMUTABLE_FL | FS_NODUMP_FL | FS_NOATIME_FL |
			   FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL;

Carried carried(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		throw std::system_error(errno, std::generic_category(), "stat " + path);
	Carried c;
	c.uid = st.st_uid;
	c.gid = st.st_gid;
	c.mode = st.st_mode & 07777;
	std::vector<char> names(65536);
	ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
	if (n < 0 && errno != ENOTSUP)
		throw std::system_error(errno, std::generic_category(), "listxattr " + path);
	// The list is names back to back, each ended by a NUL: "user.a" and "user.b" make 14 bytes,
	// walked in steps of 7. Where attributes are not supported n is -1, taken as 0, and the loop
	// does not run.
	for (const char *name = names.data(); name < names.data() + std::max<ssize_t>(n, 0);
	     name += std::strlen(name) + 1) {
		char value[65536];
		ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
		if (len < 0)
			throw std::system_error(errno, std::generic_category(),
						"getxattr " + path + " " + name);
		// Built with its length, as a value may contain NUL bytes.
		c.xattrs[name] = std::string(value, static_cast<std::size_t>(len));
	}
	// O_NONBLOCK keeps the open from waiting on a FIFO. If the open or the ioctl fails, the flags
	// are left as Carried sets them.
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	int flags = 0;
	if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0)
		c.flags = flags & USER_FLAGS;
	return c;
}

void PrintTo(const Carried &c, std::ostream *os)
{
	*os << "{uid " << c.uid << ", gid " << c.gid << ", mode 0" << std::oct << c.mode
	    << ", flags 0x" << std::hex << c.flags << std::dec << ", attributes";
	for (const auto &[name, value] : c.xattrs) {
		*os << " " << name << "=";
		// Unsigned, so that byte 0xff prints as ff and not as a negative int's ffffffff.
		for (unsigned char b : value)
			*os << "\\x" << std::hex << int(b) << std::dec;
	}
	*os << "}";
}

std::string upgrade_report(const std::string &file, const std::string &text)
{
	return "vesk_upgrade: VESK->upgrade: " + file + ": " + text + "\n";
}

Snapshot snapshot(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		throw std::system_error(errno, std::generic_category(), "stat " + path);
	Snapshot s;
	// Only a regular file is read: reading a FIFO could block, and a directory has no bytes to
	// read.
	if (S_ISREG(st.st_mode))
		s.bytes = fixture::read_file(path);
	s.ino = st.st_ino;
	s.mode = st.st_mode;
	s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
	return s;
}

void PrintTo(const Snapshot &s, std::ostream *os)
{
	*os << "{" << s.bytes.size() << " bytes, inode " << s.ino << ", mode 0"
	    << std::oct << s.mode << std::dec << ", mtime " << s.mtime_ns << " ns}";
}

void write_db(const std::string &path, const fixture::Db &db)
{
	fixture::write_file(path, fixture::encode(db));
}

std::string decode_file(const std::string &path, fixture::Db &out)
{
	return fixture::decode(fixture::read_file(path), out);
}

void set_mtime(const std::string &path, std::int64_t seconds)
{
	// Access and modification time alike, on the whole second.
	const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
	if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
		throw std::system_error(errno, std::generic_category(), "utimensat " + path);
}

} // namespace e2e
