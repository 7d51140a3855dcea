// Finding and opening the file that a name refers to, in the order that
// decides the code of a bad name, without ever blocking on it.
#ifndef VESK_FS_OPEN_FILE_H
#define VESK_FS_OPEN_FILE_H

#include <sys/stat.h>

#include <string>

#include "fs/fd.h"

namespace vesk {

struct OpenedFile {
	Fd fd;		  // read-only; locked when asked for
	bool locked = false;
	struct stat st{}; // of fd
	Fd dir;		  // the directory the file really is in (after links)
	struct stat dir_st{};
	std::string base; // its name there
	// Its times cannot show a write made meanwhile (times_cannot_tell()).
	bool times_cannot_tell = false;
};

// Opens the regular file that path names (a directory is EISDIR, anything
// else VESK_NOT_DATABASE), following only the symbolic links that resolve()
// trusts.  With lock, takes an exclusive non-blocking flock and makes sure
// path still names the locked file, starting over when it does not.  The
// directory is held open, so that whatever is made beside the file lands
// beside it even when a name on the way to it changes later.  detail says
// what failed, and on what; keep_atime leaves the file's access time as it
// was where the caller may.
int open_file(const std::string &path, bool lock, OpenedFile &out, std::string &detail,
	      bool keep_atime = false);

} // namespace vesk

#endif
