// Who holds the lock of a file, as /proc/locks tells, and who has it open
// for writing, as /proc/PID tells.
#ifndef VESK_FS_LOCKS_H
#define VESK_FS_LOCKS_H

#include <sys/stat.h>

#include <string>

namespace vesk {

// "process 4711 (backup)" for the holder of a lock on the file st is of,
// the name left out where /proc does not give it; empty where the holder is
// not known.
std::string lock_holder(const struct stat &st);

// As lock_holder(), for a process that has the file open for writing (a
// descriptor, or a shared writable mapping); empty where /proc shows none
// to the caller.
std::string writer_of(const struct stat &st);

} // namespace vesk

#endif
