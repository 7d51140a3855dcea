// A run of vesk_upgrade_tree: the walk, then its files upgraded (or
// planned) by a few threads, each with a database handle of its own in the
// one environment, their lines written whole as each file is done.
#ifndef VESK_UPGRADE_TREE_RUN_H
#define VESK_UPGRADE_TREE_RUN_H

#include <span>

#include "work.h"

// The first field of the program's messages and the error prefix of the
// library's handles, which keep the pointer.
extern const char *progname;

enum class Output { text, json, quiet };

struct RunOptions {
	const char *home = nullptr; // null: $VESK_HOME, else the current directory
	bool no_locking = false;
	bool plan = false;
	bool cross_devices = false;
	bool drop_hidden = false; // --drop-hidden-attributes
	bool verify = false;      // every page checked before the upgrade
	bool verbose = false;     // a line for every file, not only those that need a person
	Output output = Output::text;
	Sorted sorted = Sorted::automatic;
	unsigned jobs = 1;
	std::span<char *const> names; // never empty
};

// Returns 0 when every file is current or was upgraded (or would be, with
// -n), 1 when any was refused, a leftover beside one needs a person, or the
// run itself failed.  A signal ends the run early, the files in hand
// finished (a second stops them where they are, each as it was); the
// caller then ends by the last.
int run_tree(const RunOptions &options);

#endif
