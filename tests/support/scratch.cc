#include "scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "fd.h"

namespace support {

namespace fs = std::filesystem;

namespace {

// remove_all cannot empty a directory that the owner may not write or search.
void open_up(const fs::path &dir)
{
	std::error_code ec;
	fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
	// Each directory is opened before it is listed, since listing needs the permissions just
	// added. symlink_status does not follow links, so a link to a directory outside the tree is
	// not entered.
	for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
		if (it->symlink_status(ec).type() == fs::file_type::directory)
			open_up(it->path());
}

} // namespace

Scratch::Scratch(std::string_view tag, std::string_view base)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string(base)) + '/';
	pattern.append(tag).append(".XXXXXX");
	if (::mkdtemp(pattern.data()) == nullptr)
		throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
	path_ = pattern;
#ifdef VESK_SCRATCH_LOG
	// The suite's last check looks at each directory made: gone, and
	// nothing mounted on it or running from it.  A log this user cannot
	// write goes unwritten.
	Fd log(::open(VESK_SCRATCH_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
	const std::string line = path_ + "\n";
	if (log && ::write(log.get(), line.data(), line.size()) != ssize_t(line.size())) {
		// The check then misses it: nothing the test itself can fix.
	}
#endif
}

Scratch::~Scratch()
{
	open_up(path_);
	// A destructor must not throw, so a failed removal leaves files behind silently.
	std::error_code ignored;
	fs::remove_all(path_, ignored);
}

std::string Scratch::file(std::string_view name) const
{
	std::string path = path_ + '/';
	path.append(name);
	return path;
}

std::vector<std::string> Scratch::entries() const
{
	return support::entries(path_);
}

std::vector<std::string> entries(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : fs::directory_iterator(dir))
		names.push_back(e.path().filename());
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace support
