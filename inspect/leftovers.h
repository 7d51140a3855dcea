// The leftovers of interrupted upgrades and checks beside a database file,
// as vesk_inspect and vesk_upgrade_tree list them: found through the
// library (vesk_db_leftovers), asked only where the file's folder holds a
// name of the library's own, since each call looks at the folder.
#ifndef VESK_INSPECT_LEFTOVERS_H
#define VESK_INSPECT_LEFTOVERS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk.h"

struct Leftover {
	std::string name; // in the file's folder
	std::uint64_t size = 0;
	int kind = VESK_LEFTOVER_UNKNOWN;
	// Whose it is where that is neither the caller nor the file's owner,
	// and that user's name where the system has one: the library leaves
	// such a file untold and alone.
	std::optional<uid_t> other_user;
	std::string user_name;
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
	// The file named base in the folder open on dir, known by its device
	// and inode.
	bool may_hold_leftovers_at(int dir, const std::string &base);

private:
	std::map<std::string, LibraryNames> folders_;
	std::map<std::pair<dev_t, ino_t>, LibraryNames> opened_;
};

// The leftovers beside file (opened as full), as the library tells them,
// with whose they are; a failure of the call is its code, with whatever was
// told before it.
int leftovers_of(vesk_db *db, const char *file, const std::string &full,
		 std::vector<Leftover> &out);
// The same for the file named name in the folder open on dir.
int leftovers_at(vesk_db *db, int dir, const char *name, std::vector<Leftover> &out);

// Where a leftover named name is, as a line names it: in the folder of the
// file shown as shown (opened as full), or where full is a symbolic link,
// in the folder of the file it leads to.
std::string leftover_path(const std::string &shown, const std::string &full,
			  const std::string &name);

// "partial", "new", "old", "changed", "probe" or "unknown", for JSON.
const char *leftover_word(int kind);
// What it is in words, for a line: "incomplete new file", ..., or
// "file of another user, uid 40001 (name)".
std::string leftover_words(const Leftover &left);
// What a later upgrade of the file does with it: "the next upgrade removes
// it", or why it is kept.
const char *leftover_fate(const Leftover &left);
// A changed original or a leftover that cannot be told needs a person,
// unless it is another user's.
bool leftover_needs_person(const Leftover &left);

// ", \"leftovers\": [{\"name\": ..., \"size\": ..., \"kind\": ...}, ...]", or
// empty where there are none; another user's has "owner": {"uid": ...,
// "user": ...} after its kind, "user" where the system has a name.
std::string json_leftovers(const std::vector<Leftover> &leftovers);

#endif
