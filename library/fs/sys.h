// The library's system calls, through the seam (io.h): each retries EINTR
// and returns a code, 0 or a positive errno value.
#ifndef VESK_FS_SYS_H
#define VESK_FS_SYS_H

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/fd.h"
#include "fs/io.h"

namespace vesk::sys {

// Is code the way a file system (or the kernel) declines to do call, here
// or for these files, rather than a failure of doing it?  Where it is,
// another way is taken, or there is nothing to carry.  Each call has ways
// of its own: an exchange is refused only as a file system that cannot
// exchange refuses it, never by a code that could mean a failure.
bool refused(Call call, int code);

// resolve as openat2's; 0 is openat.
int open(int dirfd, const char *path, int flags, mode_t mode, Fd &out, unsigned resolve = 0);

// Reads up to len bytes at off, stopping early only at the end of the file;
// got says how many arrived.
int pread_full(int fd, std::uint8_t *buf, std::size_t len, off_t off, std::size_t &got);
int pwrite_full(int fd, const std::uint8_t *buf, std::size_t len, off_t off);
// One copy_file_range call; copied is 0 at the end of the input.
int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
	       std::size_t &copied);
// The first len bytes of in (0: the whole file) into the empty out,
// sharing their extents; refused() where the file system cannot.
int clone(int in, int out, off_t len = 0);
// Reserves the blocks of [off, off + len), the size growing to its end;
// refused() where the file system cannot.
int allocate(int fd, off_t off, off_t len);
int truncate(int fd, off_t len);
// The first range of data in [from, end) of fd, as [start, stop); start is
// end where only holes are left.  A file system that cannot tell its holes
// gives all that is left as data.
int next_data(int fd, off_t from, off_t end, off_t &start, off_t &stop);
int fsync(int fd);
int fstat(int fd, struct stat &st);
// flags as fstatat's: 0 follows a final link, AT_SYMLINK_NOFOLLOW does not.
int stat(int dirfd, const char *path, struct stat &st, int flags = 0);
// Of the link dirfd names with path (an O_PATH descriptor of the link
// itself with an empty path).
int readlink(int dirfd, const char *path, std::string &target);
int fstatfs(int fd, struct statfs &st);
int fstatvfs(int fd, struct statvfs &st);
// The mount fd was reached through.
int mount_id(int fd, std::uint64_t &id);
// The names in the directory dirfd, without . and ..
int read_dir(int dirfd, std::vector<std::string> &names);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t uid, gid_t gid);
// A file system that has no such flags gives 0 (it refused()).
int get_flags(int fd, int &flags);
int set_flags(int fd, int flags);
// A file system that has no such attributes gives false in has.
int get_fsxattr(int fd, struct fsxattr &attr, bool &has);
int set_fsxattr(int fd, const struct fsxattr &attr);
// failed names the attribute that failed, where one did.
int copy_xattrs(int from, int to, std::string &failed);
int copy_acl(int from, int to);
// The names of fd's extended attributes, each ended by a NUL.
int list_xattrs(int fd, std::string &names);
int get_xattr(int fd, const char *name, std::string &value);
int set_xattr(int fd, const char *name, const std::string &value);
// flags: 0, or RENAME_NOREPLACE to fail with EEXIST rather than replace.
int rename(int olddir, const char *oldname, int newdir, const char *newname, unsigned flags = 0);
// refused() where the file system cannot.
int exchange(int olddir, const char *oldname, int newdir, const char *newname);
// A second name for a file (the final link not followed); refused() where
// the file system makes none.
int link(int olddir, const char *oldname, int newdir, const char *newname);
int unlink(int dirfd, const char *name);
int flock(int fd, int op);
// type F_RDLCK or F_UNLCK; refused() where the kernel gives this caller no
// lease on this file.
int set_lease(int fd, int type);
int get_lease(int fd, int &type);
int set_owner(int fd, pid_t pid);
// What the quota of id (type USRQUOTA, GRPQUOTA) holds on fd's file system;
// refused() where no quota holds it, or none this caller may see.
int quota(int fd, int type, unsigned id, struct dqblk &limits);
int random(void *buf, std::size_t len);
int clock_now(clockid_t id, struct timespec &t);
int clock_res(clockid_t id, struct timespec &t);
// Sleeps until the clock id shows t.
int sleep_until(clockid_t id, const struct timespec &t);
// The path fd was opened by, as the kernel names it now, for a report; the
// descriptor's number where the kernel cannot say.
std::string path_of(int fd);

// Hints: their failures are not errors, since they change no result and
// whatever went wrong in the write-back shows at the fsync after it.
void start_writeback(int fd, off_t off, off_t len);
void advise(int fd, off_t off, off_t len, int advice);

} // namespace vesk::sys

#endif
