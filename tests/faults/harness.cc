/*
 * Builds the command that runs the tool and judges what a run left behind. A test gives
 * tool_command's result to support::run, then holds the file against contents or check_upgraded
 * and the error output against upgrade_report. check_upgraded returns a text for a file that is
 * wrong, but throws, through contents, for one that cannot be read.
 */
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace harness {

const std::string &tool()
{
	static const std::string path = VESK_TOOL;
	return path;
}

const std::string &faulty_library_dir()
{
	static const std::string path = VESK_FAULTY_LIBRARY_DIR;
	return path;
}

support::Command tool_command(const std::vector<std::string> &args,
			      const std::string &library_dir,
			      const std::vector<std::string> &env)
{
	support::Command c;
	c.program = tool();
	c.argv = {"vesk_upgrade"};
	c.argv.insert(c.argv.end(), args.begin(), args.end());
	c.library_dir = library_dir;
	// A variable unset here is left out, not passed on as empty.
	for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
		if (const char *value = std::getenv(name))
			c.env.push_back(std::string(name) + '=' + value);
	c.env.insert(c.env.end(), env.begin(), env.end());
	return c;
}

std::vector<std::string> temporaries(const std::string &dir, const std::string &name)
{
	// The short form is used where the long one would pass NAME_MAX.
	const std::string prefix = '.' + name + ".vesk-upgrade.", short_prefix = ".vesk-upgrade.";
	std::vector<std::string> found;
	// For data.vdb both .data.vdb.vesk-upgrade.x and .vesk-upgrade.x match; the short form carries
	// no file name, so another file's is found too.
	for (const auto &e : support::entries(dir))
		if (e.starts_with(prefix) || e.starts_with(short_prefix))
			found.push_back(e);
	return found;
}

std::vector<std::uint8_t> contents(const std::string &path)
{
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0)
		throw std::runtime_error("read " + path + ": " + std::strerror(errno));
	std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
	std::size_t got = 0;
	while (got < bytes.size()) {
		ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			throw std::runtime_error("read " + path + ": " + std::strerror(errno));
		// The file shrank after fstat; without the break the loop would never end.
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	// Cuts the zero bytes never filled, so a comparison sees the length really read.
	bytes.resize(got);
	return bytes;
}

std::string check_upgraded(const std::string &path,
			   const std::vector<fixture::Record> &records,
			   std::uint32_t flags)
{
	fixture::Db db;
	std::string why = fixture::decode(contents(path), db);
	if (!why.empty())
		return path + ": " + why;
	if (db.version != 3)
		return path + ": format " + std::to_string(db.version) + ", not 3";
	if (db.flags != flags)
		return path + ": flags " + std::to_string(db.flags) + ", expected " +
		       std::to_string(flags);
	auto got = fixture::flatten(db);
	if (got.size() != records.size())
		return path + ": " + std::to_string(got.size()) + " records, expected " +
		       std::to_string(records.size());
	// Compared by position, so the order of duplicates counts too; the size check above keeps
	// records[i] in range.
	for (std::size_t i = 0; i < got.size(); i++)
		if (!(got[i] == records[i]))
			return path + ": record " + std::to_string(i) + " differs";
	return "";
}

std::string upgrade_report(const std::string &file, int error)
{
	// ENOSPC on /d/a.vdb gives "vesk_upgrade: VESK->upgrade: /d/a.vdb: No space left on device"
	// and a newline.
	return "vesk_upgrade: VESK->upgrade: " + file + ": " + std::strerror(error) + "\n";
}

} // namespace harness
