#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

#include "names.h"

namespace {

constexpr std::string_view TAGS[] = {".vesk-upgrade.", ".vesk-check.", ".vesk-old.",
				     ".vesk-changed."};
constexpr std::size_t RANDOM_LENGTH = 6;
// The longest addition a long form makes to a name: the dot before it, the
// longest tag and the random part.
constexpr std::size_t LONGEST_ADDITION = 1 + 14 + RANDOM_LENGTH;

bool random_part(std::string_view s)
{
	const auto letter_or_digit = [](char c) {
		return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
	};
	return s.size() == RANDOM_LENGTH && std::all_of(s.begin(), s.end(), letter_or_digit);
}

struct DirCloser {
	void operator()(DIR *dir) const { ::closedir(dir); }
};

extern "C" int add_leftover(void *arg, const vesk_leftover *left)
{
	Leftover l;
	l.name = left->name;
	l.size = left->size;
	l.kind = left->kind;
	static_cast<std::vector<Leftover> *>(arg)->push_back(std::move(l));
	return 0;
}

// The name uid has on this system, or empty; several threads may ask.
std::string user_name(uid_t uid)
{
	std::vector<char> buf(1024);
	for (;;) {
		passwd pw, *found = nullptr;
		const int code = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
		if (code == ERANGE && buf.size() < (1u << 20)) {
			buf.resize(buf.size() * 2);
			continue;
		}
		return code == 0 && found != nullptr ? found->pw_name : "";
	}
}

// The library's names in the folder dir reads, or none where it cannot
// be read.
std::optional<LibraryNames> names_in(DIR *dir)
{
	if (dir == nullptr)
		return std::nullopt;
	LibraryNames names(::fpathconf(::dirfd(dir), _PC_NAME_MAX));
	while (const dirent *e = ::readdir(dir))
		names.add(e->d_name);
	return names;
}

// Sorted as names are read, and marked where another user's.  The library
// hands on another user's file untold, as it hands on one that cannot be
// told: its owner says which it is.
// The file's owner is unknown (null) where it is gone, and then the
// library listed nothing.
void told(std::vector<Leftover> &out, const struct stat *file_st,
	  const std::function<int(const std::string &name, struct stat &st)> &look)
{
	// The library's order is the folder's; names are read in byte order.
	std::sort(out.begin(), out.end(),
		  [](const Leftover &a, const Leftover &b) { return a.name < b.name; });
	if (file_st == nullptr)
		return;
	struct stat st;
	for (Leftover &left : out) {
		if (look(left.name, st) != 0)
			continue;
		if (st.st_uid != ::geteuid() && st.st_uid != file_st->st_uid) {
			left.other_user = st.st_uid;
			left.user_name = user_name(st.st_uid);
		}
	}
}

} // namespace

bool library_name(std::string_view name, std::string &base)
{
	for (std::string_view tag : TAGS) {
		if (name.size() < tag.size() + RANDOM_LENGTH ||
		    !random_part(name.substr(name.size() - RANDOM_LENGTH)))
			continue;
		std::string_view head = name.substr(0, name.size() - RANDOM_LENGTH);
		if (!head.ends_with(tag))
			continue;
		// What is left before the tag decides the form: .a.db.vesk-check.Ab12Cd leaves .a.db and
		// gives a.db, and .vesk-check.Ab12Cd leaves nothing. Without a leading dot, as in
		// a.db.vesk-check.Ab12Cd, the name is not the library's and base stays untouched.
		head.remove_suffix(tag.size());
		if (head.empty()) {
			base.clear();
			return true;
		}
		if (head.size() > 1 && head[0] == '.') {
			base = head.substr(1);
			return true;
		}
	}
	return false;
}

void LibraryNames::add(std::string_view name)
{
	std::string base;
	if (!library_name(name, base))
		return;
	if (base.empty())
		short_form_ = true;
	else
		bases_.insert(std::move(base));
}

bool LibraryNames::may_hold_leftovers_of(std::string_view base) const
{
	// With a limit of 255 a short form counts for names of 235 bytes or more, as 235 + 21 = 256.
	// The longest tag is assumed for every short form, so a yes may be one too many, which costs
	// only a library call.
	return bases_.contains(base) ||
	       (short_form_ && base.size() + LONGEST_ADDITION > std::size_t(name_max_));
}

bool FolderNames::may_hold_leftovers_of(const std::string &path)
{
	struct stat st;
	if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
		return true;
	const std::size_t slash = path.rfind('/');
	const std::string folder = slash == std::string::npos ? "."
				   : slash == 0		      ? "/"
							      : path.substr(0, slash);
	const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
	auto it = folders_.find(folder);
	if (it == folders_.end()) {
		std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
		std::optional<LibraryNames> names = names_in(dir.get());
		if (!names)
			return true;
		it = folders_.emplace(folder, std::move(*names)).first;
	}
	return it->second.may_hold_leftovers_of(base);
}

bool FolderNames::may_hold_leftovers_at(int dir, const std::string &base)
{
	struct stat st;
	if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) ||
	    ::fstat(dir, &st) != 0)
		return true;
	auto it = opened_.find({st.st_dev, st.st_ino});
	if (it == opened_.end()) {
		// Read from a descriptor of its own, from the start.
		const int reading = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		std::unique_ptr<DIR, DirCloser> folder(reading >= 0 ? ::fdopendir(reading) : nullptr);
		if (folder == nullptr && reading >= 0)
			::close(reading);
		std::optional<LibraryNames> names = names_in(folder.get());
		if (!names)
			return true;
		it = opened_.emplace(std::pair(st.st_dev, st.st_ino), std::move(*names)).first;
	}
	return it->second.may_hold_leftovers_of(base);
}

int leftovers_of(vesk_db *db, const char *file, const std::string &full,
		 std::vector<Leftover> &out)
{
	const int code = vesk_db_leftovers(db, file, add_leftover, &out);
	struct stat file_st;
	told(out, ::stat(full.c_str(), &file_st) == 0 ? &file_st : nullptr,
	     [&](const std::string &name, struct stat &st) {
		     return ::lstat(leftover_path(full, full, name).c_str(), &st);
	     });
	return code;
}

int leftovers_at(vesk_db *db, int dir, const char *name, std::vector<Leftover> &out)
{
	const int code = vesk_db_leftovers_at(db, dir, name, add_leftover, &out);
	struct stat file_st;
	told(out, ::fstatat(dir, name, &file_st, 0) == 0 ? &file_st : nullptr,
	     [&](const std::string &left, struct stat &st) {
		     return ::fstatat(dir, left.c_str(), &st, AT_SYMLINK_NOFOLLOW);
	     });
	return code;
}

std::string leftover_path(const std::string &shown, const std::string &full,
			  const std::string &name)
{
	std::string folder = shown;
	struct stat st;
	// The link test needs full, since shown may be relative to a home other than the current
	// directory. If realpath fails, the folder of shown is used.
	if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
		if (char *real = ::realpath(full.c_str(), nullptr)) {
			folder = real;
			std::free(real);
		}
	}
	const std::size_t slash = folder.rfind('/');
	return slash == std::string::npos ? name : folder.substr(0, slash + 1) + name;
}

const char *leftover_word(int kind)
{
	switch (kind) {
	case VESK_LEFTOVER_PARTIAL:
		return "partial";
	case VESK_LEFTOVER_NEW:
		return "new";
	case VESK_LEFTOVER_OLD:
		return "old";
	case VESK_LEFTOVER_CHANGED:
		return "changed";
	case VESK_LEFTOVER_PROBE:
		return "probe";
	default:
		return "unknown";
	}
}

std::string leftover_words(const Leftover &left)
{
	if (left.other_user) {
		std::string words = "file of another user, uid " + std::to_string(*left.other_user);
		return left.user_name.empty() ? words
					      : words + " (" + text_line_name(left.user_name) + ")";
	}
	switch (left.kind) {
	case VESK_LEFTOVER_PARTIAL:
		return "incomplete new file";
	case VESK_LEFTOVER_NEW:
		return "complete new file never swapped in";
	case VESK_LEFTOVER_OLD:
		return "original swapped out";
	case VESK_LEFTOVER_CHANGED:
		return "changed original";
	case VESK_LEFTOVER_PROBE:
		return "probe of a check";
	default:
		return "leftover of unknown kind";
	}
}

const char *leftover_fate(const Leftover &left)
{
	if (left.other_user)
		return "not read, left alone";
	switch (left.kind) {
	case VESK_LEFTOVER_CHANGED:
		return "holds a writer's data found nowhere else; not removed";
	case VESK_LEFTOVER_PARTIAL:
	case VESK_LEFTOVER_NEW:
	case VESK_LEFTOVER_OLD:
	case VESK_LEFTOVER_PROBE:
		return "the next upgrade removes it";
	default:
		return "cannot be told; kept";
	}
}

bool leftover_needs_person(const Leftover &left)
{
	return !left.other_user &&
	       (left.kind == VESK_LEFTOVER_CHANGED || left.kind == VESK_LEFTOVER_UNKNOWN);
}

std::string json_leftovers(const std::vector<Leftover> &leftovers)
{
	if (leftovers.empty())
		return "";
	std::string list = ", \"leftovers\": [";
	for (const Leftover &left : leftovers) {
		if (&left != &leftovers.front())
			list += ", ";
		// Appended piece by piece: GCC 12 at -O3 takes "{" + a string for
		// an overlapping copy, and a Release build fails on it.
		list += '{';
		list += json_name_fields("name", left.name);
		list += ", \"size\": " + std::to_string(left.size) + ", \"kind\": \"" +
			leftover_word(left.kind) + "\"";
		if (left.other_user) {
			list += ", \"owner\": {\"uid\": " + std::to_string(*left.other_user);
			if (!left.user_name.empty())
				list += ", \"user\": " + json_string(left.user_name);
			list += "}";
		}
		list += "}";
	}
	return list + "]";
}
