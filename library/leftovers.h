// What upgrades and checks that died left beside a database file: found by
// their names, told apart by their bytes against the file's, and removed
// only where they are provably redundant, since nothing that holds data is.
#ifndef VESK_LEFTOVERS_H
#define VESK_LEFTOVERS_H

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "buffers.h"
#include "format/meta.h"
#include "fs/open_file.h"
#include "fs/space.h"

namespace vesk {

struct Leftover {
	std::string name; // in the file's directory
	std::uint64_t size = 0;
	int kind = 0; // VESK_LEFTOVER_...
	// The next upgrade may remove it: a redundant kind, a regular file of
	// the caller's or of the database file's owner, nobody holding it.
	bool removable = false;
};

// The library's names in one directory, by the file each may belong to,
// so that finding one file's costs in proportion to its own: a long form
// .BASE.TAG.XXXXXX is BASE's alone, a short form .TAG.XXXXXX that of any
// file whose long form would be longer than the file system's names.
class LeftoverNames {
public:
	// Keeps name where it is one of the library's.
	void add(const std::string &name);
	void erase(const std::string &name);
	bool has_short() const { return !short_.empty(); }
	// The names that may be base's where names are at most name_max
	// bytes long, in the order they were added.
	std::vector<std::string> of(const std::string &base, std::size_t name_max) const;

private:
	struct Name {
		std::size_t at; // its place among those added
		std::string name;
		std::size_t tag; // the length of its tag, for a short form
	};
	std::unordered_map<std::string, std::vector<Name>> long_;
	std::vector<Name> short_;
	std::size_t added_ = 0;
};

// The library's names in the directories an environment met, read at most
// once a second each, so that upgrading, checking or listing many files of
// one directory does not read it once for every file.  A leftover appears
// only where a process died, and one that appears meanwhile waits for a
// later call.
class DirectoryNames {
public:
	// The names in dir (whose stat is st) that may be base's, read anew
	// where they are older than a second.
	int names(int dir, const struct stat &st, const std::string &base,
		  std::vector<std::string> &out);
	// name is gone from the directory st is of.
	void removed(const struct stat &st, const std::string &name);
	// A run left a name there: the directory is read again next time.
	void left(const struct stat &st);

private:
	struct Entry {
		std::chrono::steady_clock::time_point read;
		LeftoverNames names;
		std::size_t name_max = 0; // asked only where a short form is there
	};
	std::mutex mutex_;
	std::map<std::pair<dev_t, ino_t>, Entry> dirs_;
};

// Hands each leftover of in (whose meta page is meta) to fn, looked at
// while holding its lock; a nonzero return of fn ends the walk and is
// returned.  names may be null (the directory is read anew).
int list_leftovers(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		   DirectoryNames *names, const std::function<int(const Leftover &)> &fn,
		   std::string &detail);

// Removes the leftovers of in that are removable, before the upgrade
// reserves its space; names may be null (the directory is read anew).  What
// cannot be read or removed stays, and the upgrade goes on.  True where a
// name removed was the file's own (its change time moved).
bool remove_leftovers(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		      DirectoryNames *names);

// Hands each leftover beside the database file name names (resolved as the
// upgrade resolves it, locking aside) to fn; a file whose meta page cannot
// be read has leftovers too, told against what it holds.
int leftovers_of(const Name &name, BufferPool *pool, BufferPool *spare,
		 DirectoryNames *names, const std::function<int(const Leftover &)> &fn,
		 std::string &detail);

// The space that remove_leftovers() would free, for a check to count, and
// of it what the quotas of owner count.
int removable_space(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		    DirectoryNames *names, const Owner &owner, off_t &bytes, Held &held);

} // namespace vesk

#endif
