#include "files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "fd.h"
#include "scratch.h"

namespace support {

namespace {

// Reads errno, so call it straight after the failed call, or set errno first as set_mtime does.
[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

// The flags of chattr that a user sets, not those a file system sets itself.
constexpr int USER_FLAGS = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
			   FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL |
			   FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_DIRSYNC_FL |
			   FS_TOPDIR_FL | FS_NOCOW_FL | FS_DAX_FL | FS_PROJINHERIT_FL;
// And the extended flags a user sets with xfs_io that are no chattr flag;
// preallocation is the file system's own record.
constexpr unsigned USER_XFLAGS = FS_XFLAG_REALTIME | FS_XFLAG_RTINHERIT | FS_XFLAG_NOSYMLINKS |
				 FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT | FS_XFLAG_NODEFRAG |
				 FS_XFLAG_FILESTREAM | FS_XFLAG_COWEXTSIZE;

} // namespace

void write_file(const std::string &path, std::span<const std::uint8_t> bytes)
{
	Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
	if (!fd)
		fail("write " + path);
	// A write may take only part of the buffer, so each round goes on from the bytes already
	// taken; an interrupted one is simply repeated.
	for (std::size_t done = 0; done < bytes.size();) {
		ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			fail("write " + path);
		done += static_cast<std::size_t>(n);
	}
	// Closed by hand because some file systems report a failed write only here, and a destructor
	// could not pass that on.
	if (::close(fd.release()) != 0)
		fail("write " + path);
}

std::vector<std::pair<off_t, off_t>> data_ranges(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	if (!fd)
		fail("open " + path);
	std::vector<std::pair<off_t, off_t>> ranges;
	for (off_t at = 0;;) {
		const off_t start = ::lseek(fd.get(), at, SEEK_DATA);
		if (start < 0 && errno == ENXIO)
			return ranges;
		const off_t end = start < 0 ? -1 : ::lseek(fd.get(), start, SEEK_HOLE);
		if (end < 0)
			fail("seek in " + path);
		ranges.emplace_back(start, end);
		at = end;
	}
}

Bytes read_file(const std::string &path)
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct stat st;
	if (!fd || ::fstat(fd.get(), &st) != 0)
		fail("read " + path);
	Bytes bytes(static_cast<std::size_t>(st.st_size));
	std::size_t got = 0;
	for (;;) {
		// A read into no space returns 0, which would pass for the end of the file, so there must
		// be room before each read. A file of 10000 bytes fills the buffer, which grows to 75536;
		// the next read returns 0 and the buffer is cut back to 10000.
		if (got == bytes.size())
			bytes.resize(got + 65536); // it grew since
		ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			fail("read " + path);
		if (n == 0)
			break;
		got += static_cast<std::size_t>(n);
	}
	bytes.resize(got);
	return bytes;
}

Bytes write_db(const std::string &path, const fixture::Db &db)
{
	Bytes image = fixture::encode(db);
	write_file(path, image);
	return image;
}

std::string decode_file(const std::string &path, fixture::Db &out)
{
	return fixture::decode(read_file(path), out);
}

std::string check_upgraded(const std::string &path, const std::vector<fixture::Record> &records,
			   std::uint32_t flags)
{
	fixture::Db db;
	if (std::string why = decode_file(path, db); !why.empty())
		return path + ": " + why;
	if (db.version != 3)
		return path + ": format " + std::to_string(db.version) + ", not 3";
	if (db.flags != flags)
		return path + ": flags " + std::to_string(db.flags) + ", expected " +
		       std::to_string(flags);
	const auto got = fixture::flatten(db);
	// Equal sizes are settled first, so the loop below can index both lists; order counts,
	// duplicates included.
	if (got.size() != records.size())
		return path + ": " + std::to_string(got.size()) + " records, expected " +
		       std::to_string(records.size());
	for (std::size_t i = 0; i < got.size(); i++)
		if (!(got[i] == records[i]))
			return path + ": record " + std::to_string(i) + " differs";
	return "";
}

Snapshot snapshot(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		fail("stat " + path);
	Snapshot s;
	// A directory or other special file leaves bytes empty.
	if (S_ISREG(st.st_mode))
		s.bytes = read_file(path);
	s.ino = st.st_ino;
	s.mode = st.st_mode;
	// Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
	// 2000000005.
	s.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
	return s;
}

void PrintTo(const Snapshot &s, std::ostream *os)
{
	*os << "{" << s.bytes.size() << " bytes, inode " << s.ino << ", mode 0" << std::oct
	    << s.mode << std::dec << ", mtime " << s.mtime_ns << " ns}";
}

Carried carried(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		fail("stat " + path);
	Carried c;
	c.uid = st.st_uid;
	c.gid = st.st_gid;
	c.mode = st.st_mode & 07777;
	std::vector<char> names(65536);
	ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
	// A file system without extended attributes is no error: n stays -1, the loop's bound becomes
	// 0 and the map stays empty.
	if (n < 0 && errno != ENOTSUP)
		fail("listxattr " + path);
	// Names lie end to end, each closed by a NUL: "user.a" and "user.b" take 14 bytes, and the
	// second starts at 7.
	for (const char *name = names.data(); name < names.data() + std::max<ssize_t>(n, 0);
	     name += std::strlen(name) + 1) {
		char value[65536];
		ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
		if (len < 0)
			fail("getxattr " + path + " " + name);
		c.xattrs[name] = std::string(value, static_cast<std::size_t>(len));
	}
	// O_NONBLOCK keeps a FIFO without a writer from blocking the open. From here on a failure is
	// not reported: the fields keep their zeros.
	Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
	int flags = 0;
	if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0)
		c.flags = flags & USER_FLAGS;
	struct fsxattr fsx = {};
	if (fd && ::ioctl(fd.get(), FS_IOC_FSGETXATTR, &fsx) == 0) {
		c.xflags = fsx.fsx_xflags & USER_XFLAGS;
		c.projid = fsx.fsx_projid;
		c.extsize = fsx.fsx_extsize;
		c.cowextsize = fsx.fsx_cowextsize;
	}
	return c;
}

void PrintTo(const Carried &c, std::ostream *os)
{
	*os << "{uid " << c.uid << ", gid " << c.gid << ", mode 0" << std::oct << c.mode
	    << ", flags 0x" << std::hex << c.flags << ", extended flags 0x" << c.xflags << std::dec
	    << ", project " << c.projid << ", extent size hints " << c.extsize << " and "
	    << c.cowextsize << ", attributes";
	for (const auto &[name, value] : c.xattrs) {
		*os << " " << name << "=";
		// Unsigned, or a byte such as 0x80 would print as ffffff80.
		for (unsigned char b : value)
			*os << "\\x" << std::hex << int(b) << std::dec;
	}
	*os << "}";
}

void set_mtime(const std::string &path, std::int64_t seconds)
{
	struct timespec times[2] = {};
	times[0].tv_sec = static_cast<time_t>(seconds);
	// Where time_t is 32 bits (a C library without 64-bit times) a later
	// time cannot be set at all.
	if (times[0].tv_sec != seconds) {
		errno = EOVERFLOW;
		fail("time " + std::to_string(seconds) + " does not fit in time_t");
	}
	times[1] = times[0];
	if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
		fail("utimensat " + path);
}

void plant(const std::string &path, Plant kind, uid_t uid, gid_t gid)
{
	switch (kind) {
	case Plant::regular:
		write_file(path, Bytes(8192, 0));
		break;
	case Plant::symlink:
		if (::symlink("db", path.c_str()) != 0)
			fail("symlink " + path);
		break;
	case Plant::fifo:
		if (::mkfifo(path.c_str(), 0644) != 0)
			fail("mkfifo " + path);
		break;
	}
	if (::lchown(path.c_str(), uid, gid) != 0)
		fail("lchown " + path);
}

std::string text_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t n)
{
	if (offset > bytes.size() || bytes.size() - offset < n) {
		ADD_FAILURE() << "wanted " << n << " bytes at " << offset << " of " << bytes.size();
		return std::string(bytes.begin() + std::ptrdiff_t(std::min(offset, bytes.size())),
				   bytes.end());
	}
	return std::string(bytes.begin() + std::ptrdiff_t(offset),
			   bytes.begin() + std::ptrdiff_t(offset + n));
}

std::vector<std::string> temporaries(const std::string &dir, const std::string &name)
{
	// The short form holds no file name, so it matches whatever name is asked for.
	const std::string prefix = '.' + name + ".vesk-upgrade.", short_prefix = ".vesk-upgrade.";
	std::vector<std::string> found;
	for (const auto &e : entries(dir))
		if (e.starts_with(prefix) || e.starts_with(short_prefix))
			found.push_back(e);
	return found;
}

bool lease_breaking(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		return false;
	// By the inode alone: /proc/locks gives the device of the file
	// system's own, where stat gives btrfs's subvolume or an overlay's
	// layer.
	char id[64];
	std::snprintf(id, sizeof id, ":%llu ", static_cast<unsigned long long>(st.st_ino));
	// "1: LEASE  BREAKING  UNLCK 8170 fe:00:10977279 0 EOF"
	std::ifstream locks("/proc/locks");
	for (std::string line; std::getline(locks, line);)
		if (line.find(" LEASE  BREAKING ") != std::string::npos &&
		    line.find(id) != std::string::npos)
			return true;
	return false;
}

OpenWriter::OpenWriter(const std::string &path, bool mapped)
{
	fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd_ < 0) {
		why_ = "opening " + path + " for writing: " + std::strerror(errno);
		return;
	}
	if (!mapped)
		return;
	struct stat st;
	len_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
	map_ = ::mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
	if (map_ == MAP_FAILED) {
		map_ = nullptr;
		why_ = "mapping " + path + " shared and writable: " + std::strerror(errno);
	}
	::close(fd_);
	fd_ = -1;
}

OpenWriter::~OpenWriter()
{
	if (map_ != nullptr)
		::munmap(map_, len_);
	if (fd_ >= 0)
		::close(fd_);
}

std::string edit_fsx(const std::string &path, void (*edit)(struct fsxattr &))
{
	Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	struct fsxattr fsx = {};
	if (!fd || ::ioctl(fd.get(), FS_IOC_FSGETXATTR, &fsx) != 0)
		return std::string("FS_IOC_FSGETXATTR: ") + std::strerror(errno);
	edit(fsx);
	if (::ioctl(fd.get(), FS_IOC_FSSETXATTR, &fsx) != 0)
		return std::string("FS_IOC_FSSETXATTR: ") + std::strerror(errno);
	return "";
}

} // namespace support
