// Walking a name to the entry it leads to, following only the symbolic
// links that may be trusted.
#ifndef VESK_FS_RESOLVE_H
#define VESK_FS_RESOLVE_H

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/fd.h"

namespace vesk {

// Adds the components of path to todo, last first, so that todo.back() is
// the next one to walk.  Empty components go; a trailing slash asks for a
// directory, as "." after the name does.
void push_components(std::vector<std::string> &todo, std::string_view path);

// A name as the caller gave it: a path taken against a directory (at), or
// against the process's own where at is AT_FDCWD, as the *at calls take it.
struct Name {
	Name(std::string p) : path(std::move(p)) {}
	Name(const char *p) : path(p) {}
	Name(int dir, std::string p) : at(dir), path(std::move(p)) {}
	int at = AT_FDCWD;
	std::string path;
	// For a report: a relative path after the directory it is taken in.
	std::string shown() const;
};

// Where a name leads: the entry at the end of its symbolic links, and the
// directory that holds it.
struct Entry {
	Fd dir; // O_PATH
	std::string base;
	struct stat st{}; // of the entry itself
	// The name is base itself in a directory given by its descriptor: one
	// component, no link on the way, so that dir is that very directory.
	bool the_name = false;
};

// Walks name one component at a time, never letting the kernel follow a
// link by itself: a link is followed only when it belongs to the caller, to
// root, or to the owner of the file the walk ends at; one planted by
// anybody else is EACCES.  A link is followed by its text, but for the
// links of /proc, which the kernel follows (their owners are checked as any
// other link's, before anything is done with the file).  detail names a link
// that is refused.
// Nothing above name.at is walked again, but by a link's text.
int resolve(const Name &name, Entry &out, std::string &detail);

} // namespace vesk

#endif
