// The leftovers of interrupted upgrades and checks beside a database file,
// as vesk_inspect and vesk_upgrade_tree list them: found through the
// library (vesk_db_leftovers), asked only where the file's folder holds a
// name of the library's own, since each call reads the folder anew.
#ifndef VESK_INSPECT_LEFTOVERS_H
#define VESK_INSPECT_LEFTOVERS_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk.h"

struct Leftover {
	std::string name; // in the file's folder
	std::uint64_t size = 0;
	int kind = VESK_LEFTOVER_UNKNOWN;
};

// Is name one the library gives its temporary files, probes, originals
// kept across a rename or changed originals: .NAME.vesk-upgrade.XXXXXX,
// .NAME.vesk-check.XXXXXX, .NAME.vesk-old.XXXXXX, .NAME.vesk-changed.XXXXXX,
// or the short form of each without NAME (XXXXXX
// six of [A-Za-z0-9])?  base gets NAME, empty for a short form.
bool library_name(std::string_view name, std::string &base);

// The library's names in one folder: which files they may belong to.  A
// short form may belong to any file whose long form would pass the
// folder's limit on names.
class LibraryNames {
public:
	explicit LibraryNames(long name_max = 255) : name_max_(name_max > 0 ? name_max : 255) {}
	void add(std::string_view name);
	bool may_hold_leftovers_of(std::string_view base) const;

private:
	std::set<std::string, std::less<>> bases_;
	bool short_form_ = false;
	long name_max_;
};

// For files named one by one: each folder read once, whatever the number
// of its files named.
class FolderNames {
public:
	// path as this process opens it.  A symbolic link may lead anywhere,
	// and a folder that cannot be read may hold anything: the library is
	// asked.
	bool may_hold_leftovers_of(const std::string &path);

private:
	std::map<std::string, LibraryNames> folders_;
};

// The leftovers beside file, as the library tells them; a failure of the
// call is its code, with whatever was told before it.
int leftovers_of(vesk_db *db, const char *file, std::vector<Leftover> &out);

// Where a leftover named name is, as a line names it: in the folder of the
// file shown as shown (opened as full), or where full is a symbolic link,
// in the folder of the file it leads to.
std::string leftover_path(const std::string &shown, const std::string &full,
			  const std::string &name);

// "partial", "new", "old", "changed", "probe" or "unknown", for JSON.
const char *leftover_word(int kind);
// The kind in words, for a line: "incomplete new file", ...
const char *leftover_words(int kind);
// What a later upgrade of the file does with it: "the next upgrade removes
// it", or why it is kept.
const char *leftover_fate(int kind);
// A changed original or a leftover that cannot be told needs a person.
bool leftover_needs_person(int kind);

// ", \"leftovers\": [{\"name\": ..., \"size\": ..., \"kind\": ...}, ...]", or
// empty where there are none.
std::string json_leftovers(const std::vector<Leftover> &leftovers);

#endif
