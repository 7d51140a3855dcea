// The walk: the database files under the names given, in a reproducible
// order, found before anything is upgraded so that their bytes in all are
// known from the start.
#ifndef VESK_UPGRADE_TREE_WALK_H
#define VESK_UPGRADE_TREE_WALK_H

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "folders.h"

// What the walk met, in the order it met it.
struct Found {
	enum class Kind {
		database, // to be upgraded (or planned)
		skipped,  // passed over, saying why (reason)
		refused,  // could not be walked or read (code, detail)
	};
	Kind kind = Kind::database;
	std::string path;  // as shown
	// A database file: the folder it was found in, and its name there, as
	// the library is given them.
	std::shared_ptr<Folder> folder;
	std::string name;
	std::string beside; // the path a leftover beside it is shown under
	std::uint64_t size = 0;
	bool leftovers = false; // its folder holds names of the library's own
	std::string reason;     // skipped
	bool stopped = false;   // skipped: not walked, since the run is stopping
	int code = 0;           // refused: the errno value
	std::string detail;     // refused: what the walk was doing
};

struct WalkOptions {
	std::string home;           // relative names are taken against it
	bool cross_devices = false; // enter other file systems
	// Why the walk is to end early ("stopped by SIGINT"), or empty; what
	// was not walked is then listed as skipped, with this reason.
	std::function<std::string()> stopped;
};

// Walks each name: a folder (or a name that leads to one by links the
// library would follow) is walked, never following a symbolic link inside
// it nor entering another file system unless asked; anything else it
// leads to is taken as a database file, for the library to refuse where
// it is none.  Inside a folder, the regular files whose first bytes are
// "VESK" are database files, sorted by name.
std::vector<Found> walk(std::span<char *const> names, const WalkOptions &options);

#endif
