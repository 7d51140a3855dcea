#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace e2e {

support::Result run_tool(const Run &run)
{
	support::Command c;
	c.program = VESK_UPGRADE_PATH;
	c.argv = {"vesk_upgrade"};
	c.argv.insert(c.argv.end(), run.args.begin(), run.args.end());
	c.library_dir = VESK_LIBRARY_DIR;
	c.cwd = run.cwd;
	c.env = run.env;
	support::Process p(c);
	// A zombie has ended; its pipes are at their end too.
	if (!support::wait_until([&] { return p.state() == 'Z'; }, std::chrono::minutes(1)))
		p.send(SIGKILL);
	return p.wait();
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
	const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
	if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
		throw std::system_error(errno, std::generic_category(), "utimensat " + path);
}

} // namespace e2e
