// Whether the upgrade could hold a lease on a file, through which it sees
// every writer that holds the file open.
#ifndef VESK_INSPECT_LEASE_H
#define VESK_INSPECT_LEASE_H

#include <string>

// Why no lease can be had on the file at path ("another user's file", "no
// leases on this file system"), asked of the kernel as the upgrade asks it
// and let go at once; empty where one can, and where path leads to no
// regular file by now, which is then not opened.
std::string why_no_lease(const std::string &path);

#endif
