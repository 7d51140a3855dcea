// Database files and what else a file carries, read and written as the tests
// need them.  The fixture is the independent judge of a file's format; this
// only moves bytes and looks at a file from outside.
#ifndef SUPPORT_FILES_H
#define SUPPORT_FILES_H

#include <linux/fs.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Throw std::system_error naming the path.  read_file reads in large blocks,
// fast enough for files of tens of MiB.
void write_file(const std::string &path, std::span<const std::uint8_t> bytes);
Bytes read_file(const std::string &path);

// The n bytes of bytes at offset, as text; where bytes ends sooner, a test
// failure saying so, and what there is.
std::string text_at(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t n);

// The ranges of a file that hold data (SEEK_DATA, SEEK_HOLE), each as
// [start, end), in order.
std::vector<std::pair<off_t, off_t>> data_ranges(const std::string &path);

// An access ACL as system.posix_acl_access holds it: u::rw-, u:65534:r--,
// g::r--, m::r--, o::r--, more than a mode says, with a mask that keeps the
// group bits as they are.
inline constexpr unsigned char EXTENDED_ACL[] = {2, 0, 0, 0,
						 1, 0, 6, 0, 0xff, 0xff, 0xff, 0xff,
						 2, 0, 4, 0, 0xfe, 0xff, 0, 0,
						 4, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
						 0x10, 0, 4, 0, 0xff, 0xff, 0xff, 0xff,
						 0x20, 0, 4, 0, 0xff, 0xff, 0xff, 0xff};

// Writes db's image to path and returns the image.
Bytes write_db(const std::string &path, const fixture::Db &db);
// Empty and the decoded file, or the decoder's complaint.
std::string decode_file(const std::string &path, fixture::Db &out);
// "" when the file at path is a valid format 3 file holding exactly records
// with the given flags, else what is wrong with it.
std::string check_upgraded(const std::string &path, const std::vector<fixture::Record> &records,
			   std::uint32_t flags);

// A file's bytes and the identity that a replacement would change.
struct Snapshot {
	Bytes bytes;
	ino_t ino = 0;
	mode_t mode = 0;
	std::int64_t mtime_ns = 0;
	bool operator==(const Snapshot &) const = default;
};
Snapshot snapshot(const std::string &path);
void PrintTo(const Snapshot &s, std::ostream *os);

// Everything a file carries besides its bytes, as far as the caller can see
// it: owner, group, permission bits, every extended attribute it may list
// (ACLs included), the chattr flags a user sets, and where the file system
// has them the extended flags, project id and extent size hints.
struct Carried {
	uid_t uid = 0;
	gid_t gid = 0;
	mode_t mode = 0;
	std::map<std::string, std::string> xattrs;
	int flags = 0;
	unsigned xflags = 0;
	std::uint32_t projid = 0, extsize = 0, cowextsize = 0;
	bool operator==(const Carried &) const = default;
};
Carried carried(const std::string &path);
// Changes the extended attributes of FS_IOC_FSGETXATTR (project id, extent
// size hints) as edit says; "" or why not.
std::string edit_fsx(const std::string &path, void (*edit)(struct fsxattr &));
void PrintTo(const Carried &c, std::ostream *os);

void set_mtime(const std::string &path, std::int64_t seconds);

// What anyone who may write a folder can plant there under a name of the
// library's own: a regular file of 8192 zeros (which, told, is an
// incomplete new file), a symbolic link to "db", a FIFO; given to uid and
// gid, as that user would make it.
enum class Plant { regular, symlink, fifo };
void plant(const std::string &path, Plant kind, uid_t uid, gid_t gid);

// The names in dir of the upgrade's temporary files for the file name, in
// either form (the short one where the long would pass NAME_MAX).
std::vector<std::string> temporaries(const std::string &dir, const std::string &name);

// Is an open for writing of the file at path waiting on a lease that its
// holder has yet to let go (as /proc/locks shows it)?
bool lease_breaking(const std::string &path);

// A file of this process open for writing, or mapped shared and writable
// with its descriptor closed: a writer that holds the file open, as
// another process would be.
class OpenWriter {
public:
	OpenWriter(const std::string &path, bool mapped);
	~OpenWriter();
	OpenWriter(const OpenWriter &) = delete;
	OpenWriter &operator=(const OpenWriter &) = delete;
	// Empty where it is in place, else why not.
	const std::string &unavailable() const { return why_; }

private:
	int fd_ = -1;
	void *map_ = nullptr;
	std::size_t len_ = 0;
	std::string why_;
};

} // namespace support

#endif
