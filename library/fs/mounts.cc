#include "fs/mounts.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

#include "fs/sys.h"

namespace vesk {
namespace {

// A small file of /proc, whole.
int read_all(const char *path, std::string &text)
{
	Fd fd;
	if (int code = sys::open(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0, fd))
		return code;
	std::vector<std::uint8_t> buf(65536);
	text.clear();
	for (off_t off = 0;;) {
		std::size_t got = 0;
		if (int code = sys::pread_full(fd.get(), buf.data(), buf.size(), off, got))
			return code;
		text.append(reinterpret_cast<const char *>(buf.data()), got);
		// pread_full() comes back short only at the end of the file. A text of exactly 65536 bytes
		// therefore takes a second pass, which gets 0 bytes and ends the loop.
		if (got < buf.size())
			return 0;
		off += static_cast<off_t>(got);
	}
}

// The table writes a space, a tab, a newline and a backslash as three
// octal digits after a backslash.
std::string unescaped(const std::string &field)
{
	const auto octal = [&](std::size_t i) { return field[i] >= '0' && field[i] <= '7'; };
	std::string out;
	for (std::size_t i = 0; i < field.size(); i++) {
		// "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three octal digits
		// after it is kept as it stands.
		if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) &&
		    octal(i + 3)) {
			out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
						 (field[i + 3] - '0'));
			i += 3;
		} else {
			out += field[i];
		}
	}
	return out;
}

// The boot sector names the file system at a place of its own.
bool fat_boot_sector(const std::string &device)
{
	Fd fd;
	// The source is whatever the mount names, so the open must neither wait on a FIFO nor take a
	// terminal as the controlling one.
	if (sys::open(AT_FDCWD, device.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0,
		      fd) != 0)
		return false;
	std::uint8_t sector[512];
	std::size_t got = 0;
	if (sys::pread_full(fd.get(), sector, sizeof sector, 0, got) != 0 || got != sizeof sector ||
	    sector[510] != 0x55 || sector[511] != 0xaa)
		return false;
	const auto says = [&](std::size_t at, const char *name) {
		return std::memcmp(sector + at, name, std::strlen(name)) == 0;
	};
	// The names are padded with spaces to eight bytes, and all eight are compared.
	return says(3, "EXFAT   ") || says(54, "FAT12   ") || says(54, "FAT16   ") ||
	       says(82, "FAT32   ");
}

} // namespace

int mount_of(int fd, Mount &out)
{
	std::uint64_t id;
	if (int code = sys::mount_id(fd, id))
		return code;
	std::string table;
	if (int code = read_all("/proc/self/mountinfo", table))
		return code;
	// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
	// optional fields end at the lone "-".
	std::istringstream lines(table);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		std::uint64_t mount;
		if (!(fields >> mount) || mount != id)
			continue;
		std::string parent, device, root, point, field;
		if (!(fields >> parent >> device >> root >> point))
			return EIO;
		while (fields >> field && field != "-") {
		}
		std::string type, source, options;
		if (!(fields >> type >> source))
			return EIO;
		fields >> options;
		out.type = unescaped(type);
		out.source = unescaped(source);
		out.root = unescaped(root);
		out.point = unescaped(point);
		out.options = options;
		return 0;
	}
	return ENOENT;
}

bool holds_no_attributes(const Mount &m)
{
	static const char *const types[] = {"vfat",	     "msdos",	    "exfat",
					    "fuse.fusefat",  "fuse.exfat",  "fuseblk.exfat",
					    "fuse.vfat",     "fuseblk.vfat"};
	for (const char *type : types)
		if (m.type == type)
			return true;
	// A device that cannot be opened or read counts as not FAT, so the answer is then false.
	return m.type == "fuseblk" && fat_boot_sector(m.source);
}

bool in_upper_layer(const Mount &m, int dir, const std::string &base, const struct stat &st)
{
	if (m.type != "overlay")
		return false;
	// Each option's commas and backslashes come escaped, as in the table.
	std::string upper;
	std::istringstream options(m.options);
	for (std::string option; std::getline(options, option, ',');)
		if (option.starts_with("upperdir="))
			upper = unescaped(option.substr(9));
	// The directory within the overlay: its path here less the mount
	// point, under the mount's root.
	const std::string here = sys::path_of(dir);
	if (upper.empty() || !upper.starts_with('/') || !here.starts_with(m.point))
		return false;
	std::string within = here.substr(m.point == "/" ? 0 : m.point.size());
	if (!within.empty() && !within.starts_with('/'))
		return false; // another directory whose name begins as the point's
	within = (m.root == "/" ? "" : m.root) + within;
	struct stat there;
	const std::string path = upper + within + "/" + base;
	if (sys::stat(AT_FDCWD, path.c_str(), there, AT_SYMLINK_NOFOLLOW) != 0 ||
	    !S_ISREG(there.st_mode))
		return false;
	// The overlay shows the upper file's attributes, its own device and
	// inode number aside.
	const auto same = [](const struct timespec &a, const struct timespec &b) {
		return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
	};
	return there.st_size == st.st_size && same(there.st_mtim, st.st_mtim) &&
	       same(there.st_ctim, st.st_ctim) && there.st_mode == st.st_mode &&
	       there.st_uid == st.st_uid && there.st_gid == st.st_gid;
}

bool copies_up(const Mount &m)
{
	return m.type == "fuse.fuse-overlayfs";
}

} // namespace vesk
