/*
 * Reads a file's extended attributes into one comparable value, and sets on another file those
 * that no listing shows. Listed names come from the file system, unlisted ones are asked for by
 * name. The carrying works from values read earlier, not from the source file.
 */
#include "fs/xattrs.h"

#include <cerrno>
#include <cstring>

#include "fs/sys.h"

namespace vesk {
namespace {

// Kept by the file system and documented as settable, but never listed.
constexpr const char *UNLISTED[] = {"system.ntfs_attrib_be"};

bool unlisted(const std::string &name)
{
	for (const char *u : UNLISTED)
		if (name == u)
			return true;
	return false;
}

} // namespace

int read_xattrs(int fd, bool with_unlisted, Xattrs &out)
{
	out = Xattrs{};
	std::string names;
	if (int code = sys::list_xattrs(fd, names)) {
		if (!sys::refused(Call::list_xattrs, code))
			return code;
		// A refused listing is a result, not a failure: the unlisted names are still tried below.
		out.listed = false;
	}
	// Each name ends in a NUL: "a\0bc\0" gives a at 0 and bc at 2, and ends at 5.
	for (std::size_t at = 0; at < names.size();) {
		const std::string name(names.c_str() + at);
		at += name.size() + 1;
		std::string value;
		int code = sys::get_xattr(fd, name.c_str(), value);
		// Gone meanwhile, or a namespace the caller may list but not read.
		if (code == ENODATA || code == EPERM || code == EACCES)
			continue;
		if (code)
			return code;
		out.values.emplace(name, std::move(value));
	}
	for (const char *name : UNLISTED) {
		if (!with_unlisted)
			break;
		std::string value;
		int code = sys::get_xattr(fd, name, value);
		if (code == 0)
			out.values.emplace(name, std::move(value));
		else if (code != ENODATA && !sys::refused(Call::get_xattr, code) && code != EPERM &&
			 code != EACCES)
			return code;
	}
	return 0;
}

int carry_unlisted(const Xattrs &from_set, int to, std::string &failed)
{
	for (const auto &[name, value] : from_set.values) {
		if (!unlisted(name))
			continue;
		std::string now;
		// A value that cannot be read counts as different, so the set decides.
		if (sys::get_xattr(to, name.c_str(), now) == 0 && now == value)
			continue;
		if (int code = sys::set_xattr(to, name.c_str(), value)) {
			failed = name;
			return code;
		}
	}
	return 0;
}

} // namespace vesk
