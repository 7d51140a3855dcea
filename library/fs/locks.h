// Who holds the lock of a file, as /proc/locks tells.
#ifndef VESK_FS_LOCKS_H
#define VESK_FS_LOCKS_H

#include <sys/stat.h>

#include <string>

namespace vesk {

// "process 4711 (backup)" for the holder of a lock on the file st is of,
// the name left out where /proc does not give it; empty where the holder is
// not known.
std::string lock_holder(const struct stat &st);

} // namespace vesk

#endif
