// vesk_upgrade_tree, run as its users run it on trees the fixture makes:
// what its walk finds and passes over, that it keeps going past a refusal
// and says so in its status, that -n changes nothing and foretells the run,
// its lines and JSON objects, the sorted modes, several files at once,
// progress on a terminal, and signals.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>
#include <tuple>

#include "fd.h"
#include "files.h"
#include "held.h"
#include "json.h"
#include "mount.h"
#include "scratch.h"
#include "tool.h"
#include "vesk.h"

namespace {

using support::Bytes;
using support::Scratch;

constexpr int ALL_DONE = 0, SOME_REFUSED = 1, USAGE = 2;

support::Result tree(const std::vector<std::string> &args, const std::string &cwd)
{
	return support::run(support::tree_command(args, cwd));
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// Line i of lines, or a failure saying there are fewer, and "": a run that
// printed less than a test looks at fails it, never crashes it.
std::string line(const std::vector<std::string> &lines, std::size_t i)
{
	if (i < lines.size())
		return lines[i];
	ADD_FAILURE() << "line " << i << " was looked for, but there are only " << lines.size();
	return "";
}

std::string last(const std::vector<std::string> &lines)
{
	return line(lines, lines.empty() ? 0 : lines.size() - 1);
}

// The lines before the summary, and the summary's counts without its time.
std::vector<std::string> file_lines(const support::Result &r)
{
	auto lines = lines_of(r.out);
	if (!lines.empty() && lines.back().starts_with("plan only"))
		lines.pop_back();
	const auto counts = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
		return l.starts_with("summary: ");
	});
	if (counts != lines.end()) {
		*counts = std::regex_replace(*counts, std::regex(", [0-9.]+ s$"), "");
		lines.erase(counts + 1, lines.end());
	}
	return lines;
}

// The summary's lines after its counts: the refusals by reason.
std::vector<std::string> refusals_of(const support::Result &r)
{
	auto lines = lines_of(r.out);
	if (!lines.empty() && lines.back().starts_with("plan only"))
		lines.pop_back();
	const auto counts = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
		return l.starts_with("summary: ");
	});
	return counts == lines.end() ? lines : std::vector<std::string>(counts + 1, lines.end());
}

std::string summary(unsigned upgraded, std::uint64_t up_bytes, unsigned current,
		    std::uint64_t cur_bytes, unsigned refused, std::uint64_t ref_bytes,
		    unsigned skipped, std::uint64_t skip_bytes = 0)
{
	auto part = [](unsigned n, const char *word, std::uint64_t bytes) {
		return " " + std::to_string(n) + " " + word + " (" + std::to_string(bytes) + " bytes),";
	};
	std::string s = "summary:" + part(upgraded, "upgraded", up_bytes) +
			part(current, "current", cur_bytes) + part(refused, "refused", ref_bytes) +
			part(skipped, "skipped", skip_bytes);
	s.pop_back();
	return s;
}

// Functions, not globals: the cases below are made before main, and the
// fixture's own globals may not be.
std::vector<fixture::Record> sorted_records() { return fixture::records(60, 3); }
std::vector<fixture::Record> unsorted_dups() { return {{"a", "2"}, {"a", "1"}, {"b", "1"}}; }

Bytes image(std::uint32_t version, const std::vector<fixture::Record> &recs,
	    std::uint32_t flags = 0)
{
	return fixture::encode(fixture::make(version, 512, recs, flags));
}

Bytes v1() { return image(1, sorted_records()); }

// A format 1 file whose first data page breaks the format.
Bytes damaged()
{
	auto b = image(1, fixture::records(60));
	b[512 + 8 + 1] ^= 0x40;
	return b;
}
#define DAMAGE_DETAIL_TEXT "page 1 at byte 520: entry 1 is longer than a page of its size may hold"
constexpr const char *DAMAGE_DETAIL = DAMAGE_DETAIL_TEXT;
constexpr const char *DAMAGE = "database file is corrupt (" DAMAGE_DETAIL_TEXT ")";

void mkdir_p(const std::string &path)
{
	ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

void symlink_to(const std::string &target, const std::string &link)
{
	ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link << ": " << std::strerror(errno);
}

std::uint64_t size_of(const std::string &path)
{
	struct stat st;
	return ::stat(path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
}

// Everything of a file that an upgrade changes, times included; the bytes
// read without moving its access time.
struct Stamp {
	Bytes bytes;
	ino_t ino = 0;
	std::int64_t atime = 0, mtime = 0, ctime = 0;
	bool operator==(const Stamp &) const = default;
};

void PrintTo(const Stamp &s, std::ostream *os)
{
	*os << s.bytes.size() << " bytes, inode " << s.ino << ", times " << s.atime << " "
	    << s.mtime << " " << s.ctime;
}

Stamp stamp(const std::string &path)
{
	struct stat st;
	EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
	auto ns = [](const timespec &t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
	Stamp s{{}, st.st_ino, ns(st.st_atim), ns(st.st_mtim), ns(st.st_ctim)};
	if (S_ISREG(st.st_mode)) {
		support::Fd fd(::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
		EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
		char buf[65536];
		for (ssize_t n; fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
			s.bytes.insert(s.bytes.end(), buf, buf + n);
	}
	return s;
}

// Every file under dir, links included, by path.  Not the folders: reading
// one moves its access time, and a probe made and removed beside a file its
// modification time.
std::map<std::string, Stamp> stamps(const std::string &dir)
{
	std::map<std::string, Stamp> all;
	for (const std::string &name : support::entries(dir)) {
		const std::string path = dir + "/" + name;
		struct stat st;
		if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			all.merge(stamps(path));
		else
			all[path] = stamp(path);
	}
	return all;
}

// Old times, which a read moves the access time from.
void age(const std::string &path)
{
	const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The value of a JSON field in one object line, as the program writes it
// (a string with its quotes, a number, true or false); "" where absent.
std::string field(const std::string &object, const std::string &name)
{
	std::smatch m;
	if (std::regex_search(object, m,
			      std::regex("\"" + name + "\": (\"(\\\\.|[^\"\\\\])*\"|[^,}]*)")))
		return m[1];
	return "";
}

class LockHolder {
public:
	explicit LockHolder(const std::string &path)
		: fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
	{
		EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << path;
	}
	// The library names the holder by its pid and its name.
	std::string detail() const
	{
		return "database file is in use by another process (locked by " +
		       support::this_process() + ")";
	}

private:
	support::Fd fd_;
};

// --- The walk -----------------------------------------------------------

// The database files are told by their first bytes and met in byte order,
// folder by folder; links are listed and not followed; the library's own
// names are passed over, whatever they hold, and a name that only looks like
// one is not.
TEST(TreeWalk, FindsTheDatabaseFilesInNameOrderAndPassesOverTheRest)
{
	Scratch top;
	const std::string shop = top.file("shop"), outside = top.file("outside");
	mkdir_p(shop);
	mkdir_p(shop + "/b");
	mkdir_p(shop + "/b/d");
	mkdir_p(outside);
	support::write_file(outside + "/x.vesk", v1());
	support::write_file(shop + "/a.vesk", v1());
	support::write_file(shop + "/b/c.vesk", image(2, sorted_records()));
	support::write_file(shop + "/b/d/e.vesk", image(3, sorted_records()));
	support::write_file(shop + "/name with space.vesk", v1());
	support::write_file(shop + "/new\nline.vesk", v1());
	support::write_file(shop + "/back\\slash.vesk", v1());
	support::write_file(shop + "/notes.txt", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'V', 'E', 'S', 'K'});
	support::write_file(shop + "/empty", {});
	ASSERT_EQ(::mkfifo((shop + "/fifo").c_str(), 0644), 0);
	symlink_to("../outside", shop + "/link-to-folder");
	symlink_to("../outside/x.vesk", shop + "/link-to-file");
	// Of a file that is gone, so that no upgrade here takes them for its own
	// leftovers.
	const std::vector<std::string> library_names = {
		".gone.vesk.vesk-upgrade.Ab12Cd", ".gone.vesk.vesk-check.Zz99Yy",
		".gone.vesk.vesk-old.Oo11Pp",	  ".gone.vesk.vesk-changed.Q1w2E3",
		".vesk-upgrade.AAAAAA",		  ".vesk-check.b0b0b0",
		".vesk-old.OOOOOO",		  ".vesk-changed.ZZZZZZ"};
	for (const auto &name : library_names)
		support::write_file(shop + "/" + name, v1());
	// Not six letters or digits: no name of the library's.
	support::write_file(shop + "/.gone.vesk.vesk-upgrade.Ab1", v1());
	support::write_file(shop + "/.gone.vesk.vesk-upgrade.Ab-2Cd", v1());
	const auto outside_before = stamp(outside + "/x.vesk");

	const auto r = tree({"-v", "-j", "1", "shop"}, top.path());
	const std::uint64_t v1_size = v1().size();
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded shop/.gone.vesk.vesk-upgrade.Ab-2Cd: format 1 to 3, sorted duplicates",
			  "upgraded shop/.gone.vesk.vesk-upgrade.Ab1: format 1 to 3, sorted duplicates",
			  "upgraded shop/a.vesk: format 1 to 3, sorted duplicates",
			  "upgraded shop/b/c.vesk: format 2 to 3, duplicates not sorted",
			  "current shop/b/d/e.vesk: format 3",
			  "upgraded shop/back\\\\slash.vesk: format 1 to 3, sorted duplicates",
			  "skipped shop/link-to-file: symbolic link, not followed",
			  "skipped shop/link-to-folder: symbolic link, not followed",
			  "upgraded shop/name with space.vesk: format 1 to 3, sorted duplicates",
			  "upgraded shop/new\\nline.vesk: format 1 to 3, sorted duplicates",
			  summary(7, 6 * v1_size + image(2, sorted_records()).size(), 1,
				  image(3, sorted_records()).size(), 0, 0, 2),
		  }))
		<< support::describe(r);
	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	EXPECT_EQ(r.err, "");

	for (const char *name : {"a.vesk", "name with space.vesk", "new\nline.vesk",
				 ".gone.vesk.vesk-upgrade.Ab1"})
		EXPECT_EQ(support::check_upgraded(shop + "/" + name, sorted_records(),
						  fixture::FLAG_DUPS_SORTED),
			  "");
	EXPECT_EQ(support::check_upgraded(shop + "/b/c.vesk", sorted_records(), 0), "");
	for (const auto &name : library_names)
		EXPECT_EQ(support::read_file(shop + "/" + name), v1()) << name;
	EXPECT_EQ(stamp(outside + "/x.vesk"), outside_before);
	struct stat st;
	ASSERT_EQ(::lstat((shop + "/fifo").c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// Another file system mounted inside is not entered unless asked; a file of
// it stays as it was.
TEST(TreeWalk, EntersAnotherFileSystemOnlyWhenAsked)
{
	support::Mount fs(support::Tmpfs{"4m"});
	if (!fs.unavailable().empty())
		GTEST_SKIP() << fs.unavailable();
	// The mount point's own folder is the tree: "root" in it is the tmpfs.
	const std::string top = fs.path().substr(0, fs.path().rfind('/'));
	support::write_file(top + "/here.vesk", v1());
	support::write_file(fs.file("there.vesk"), v1());

	auto r = tree({"-v", "-j", "1", "."}, top);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded ./here.vesk: format 1 to 3, sorted duplicates",
			  "skipped ./root: mount point of another file system, not entered",
			  summary(1, v1().size(), 0, 0, 0, 0, 1),
		  }))
		<< support::describe(r);
	EXPECT_EQ(support::read_file(fs.file("there.vesk")), v1());

	r = tree({"-v", "-j", "1", "--cross-devices", "."}, top);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "current ./here.vesk: format 3",
			  "upgraded ./root/there.vesk: format 1 to 3, sorted duplicates",
			  summary(1, v1().size(), 1, size_of(top + "/here.vesk"), 0, 0, 0),
		  }))
		<< support::describe(r);
}

// A read-only bind mount is the same device: it is entered, and its files
// are refused with the library's reason, while the run goes on.
TEST(TreeWalk, ReadOnlyMountInsideIsRefusedAndTheRunGoesOn)
{
	Scratch top;
	const std::string shop = top.file("shop"), real = top.file("real");
	mkdir_p(shop);
	mkdir_p(shop + "/ro");
	mkdir_p(real);
	support::write_file(real + "/db.vesk", v1());
	support::write_file(shop + "/z.vesk", v1());
	support::ReadOnlyView ro(real, shop + "/ro");
	if (!ro.unavailable().empty())
		GTEST_SKIP() << ro.unavailable();

	const auto r = tree({"-v", "-j", "1", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "refused shop/ro/db.vesk: Read-only file system (creating the new file in " +
				  top.path() + "/shop/ro)",
			  "upgraded shop/z.vesk: format 1 to 3, sorted duplicates",
			  summary(1, v1().size(), 0, 0, 1, v1().size(), 0),
		  }))
		<< support::describe(r);
	EXPECT_EQ(support::read_file(real + "/db.vesk"), v1());
}

// A path given is followed as the library follows a name and taken as a
// database file whatever it holds: a link to a folder is walked, a file
// that is none is refused with the library's code (a FIFO and a device too,
// neither of them opened), and a name of the library's own is upgraded when
// it is given.
TEST(TreeWalk, PathsGivenAreTakenAsTheLibraryTakesThem)
{
	Scratch top;
	mkdir_p(top.file("real"));
	support::write_file(top.file("real/x.vesk"), v1());
	symlink_to("real", top.file("link"));
	support::write_file(top.file("notes.txt"), Bytes{'n', 'o'});
	support::write_file(top.file(".y.vesk.vesk-upgrade.Ab12Cd"), v1());
	ASSERT_EQ(::mkfifo(top.file("fifo").c_str(), 0644), 0);

	const std::string record = top.file("record");
	const auto r = support::run_recorded(
		support::tree_command({"-v", "-j", "1", "link", "notes.txt", "missing",
				       ".y.vesk.vesk-upgrade.Ab12Cd", "fifo", "/dev/null"},
				      top.path()),
		"openat,openat2", record);
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded link/x.vesk: format 1 to 3, sorted duplicates",
			  "refused notes.txt: not a vesk database file (the file does not begin with "
			  "\"VESK\")",
			  "refused missing: No such file or directory (opening ./missing)",
			  "upgraded .y.vesk.vesk-upgrade.Ab12Cd: format 1 to 3, sorted duplicates",
			  "refused fifo: not a vesk database file",
			  "refused /dev/null: not a vesk database file",
			  summary(2, 2 * v1().size(), 0, 0, 4, 2, 0),
		  }))
		<< support::describe(r);
	for (const std::string &opened :
	     support::recorded_calls(record, [](const std::string &line) {
		     return line.find("O_PATH") == std::string::npos &&
			    (line.find("</dev/null>") != std::string::npos ||
			     line.find("/fifo>") != std::string::npos);
	     }))
		ADD_FAILURE() << "opened: " << opened;
}

// A folder or a file that cannot be read is refused with what the walk was
// doing, and the rest is walked.
TEST(TreeWalk, WhatCannotBeReadIsRefusedAndTheRestWalked)
{
	const support::User caller{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(caller); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	mkdir_p(shop + "/closed");
	support::write_file(shop + "/closed/x.vesk", v1());
	support::write_file(shop + "/secret", Bytes{'V', 'E', 'S', 'K'});
	support::write_file(shop + "/open.vesk", v1());
	ASSERT_EQ(::chmod((shop + "/closed").c_str(), 0700), 0);
	ASSERT_EQ(::chmod((shop + "/secret").c_str(), 0600), 0);
	ASSERT_EQ(::chown(shop.c_str(), caller.uid, caller.gid), 0);
	ASSERT_EQ(::chown((shop + "/open.vesk").c_str(), caller.uid, caller.gid), 0);

	const auto r = support::run(support::tree_command({"-v", "-j", "1", "shop"}, top.path(), caller));
	const std::string denied = std::strerror(EACCES);
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "refused shop/closed: " + denied + " (opening the folder)",
			  "upgraded shop/open.vesk: format 1 to 3, sorted duplicates",
			  "refused shop/secret: " + denied + " (opening it to read its first bytes)",
			  summary(1, v1().size(), 0, 0, 2, 0, 0),
		  }))
		<< support::describe(r);
}

// A chain of folders named d, one inside the other, deeper than a path can
// name or a stack can recurse: made, reached and removed a level at a time,
// each relative to the one above it.
class Chain {
public:
	Chain(const std::string &top, std::size_t depth) : top_(top), depth_(depth)
	{
		support::Fd fd = open_top();
		for (std::size_t i = 0; i < depth_; i++) {
			if (::mkdirat(fd.get(), "d", 0755) != 0)
				throw std::system_error(errno, std::generic_category(), "mkdirat");
			fd = down(fd);
		}
	}
	~Chain()
	{
		// From the bottom up, each folder emptied and then removed.
		support::Fd fd = open(depth_);
		for (std::size_t i = depth_; fd && i > 0; i--) {
			for (const std::string &name : support::entries(in(fd, ".")))
				if (name != "d")
					::unlinkat(fd.get(), name.c_str(), 0);
			support::Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
			::unlinkat(up.get(), "d", AT_REMOVEDIR);
			fd = std::move(up);
		}
	}
	Chain(const Chain &) = delete;
	Chain &operator=(const Chain &) = delete;

	// The folder depth levels down.
	support::Fd open(std::size_t depth) const
	{
		support::Fd fd = open_top();
		for (std::size_t i = 0; i < depth; i++)
			fd = down(fd);
		return fd;
	}
	// A name in the folder open on fd, as this process may open it
	// whatever the depth.
	static std::string in(const support::Fd &fd, const std::string &name)
	{
		return "/proc/self/fd/" + std::to_string(fd.get()) + "/" + name;
	}
	// name depth levels down, as the walk shows it from top's name given.
	static std::string shown(const std::string &given, std::size_t depth, const std::string &name)
	{
		std::string path = given;
		for (std::size_t i = 0; i < depth; i++)
			path += "/d";
		return path + "/" + name;
	}

private:
	support::Fd open_top() const
	{
		support::Fd fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		if (!fd)
			throw std::system_error(errno, std::generic_category(), top_);
		return fd;
	}
	static support::Fd down(const support::Fd &fd)
	{
		support::Fd next(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
		if (!next)
			throw std::system_error(errno, std::generic_category(), "openat d");
		return next;
	}
	std::string top_;
	std::size_t depth_;
};

// 20,000 folders deep, under a limit of 64 open files: the walk neither
// recurses nor holds a folder open for each level, and keeps a name rather
// than a path for each.  A file at any depth is upgraded, far past the
// longest path the system takes: the library is handed the folder the walk
// found it in, not a path.  Each is named after the folder below it, so
// that the walk comes back to its folder after 10,000 levels or more.
TEST(TreeWalk, AnyDepthIsWalkedWithFewFilesOpenAndMemoryAsDeepAsTheTree)
{
	Scratch top("vesk-deepwalk");
	constexpr std::size_t DEPTH = 20000, MIDDLE = 10000, SHALLOW = 1000;
	mkdir_p(top.file("deep"));
	Chain chain(top.file("deep"), DEPTH);
	for (std::size_t depth : {SHALLOW, MIDDLE, DEPTH}) {
		const support::Fd fd = chain.open(depth);
		support::write_file(Chain::in(fd, "z.vesk"), v1());
	}

	auto command = support::tree_command({"-v", "-j", "1", "deep"}, top.path());
	command.open_files_limit = 64;
	const auto r = support::run(command);

	ASSERT_EQ(r.term_signal, 0) << support::describe(r);
	EXPECT_EQ(r.exit_code, ALL_DONE) << r.err;
	const auto lines = file_lines(r);
	ASSERT_EQ(lines.size(), 4u) << r.err;
	std::size_t i = 0;
	for (std::size_t depth : {DEPTH, MIDDLE, SHALLOW}) {
		EXPECT_EQ(line(lines, i++), "upgraded " + Chain::shown("deep", depth, "z.vesk") +
					      ": format 1 to 3, sorted duplicates")
			<< depth;
		const support::Fd fd = chain.open(depth);
		EXPECT_EQ(support::check_upgraded(Chain::in(fd, "z.vesk"), sorted_records(),
						  fixture::FLAG_DUPS_SORTED),
			  "")
			<< depth;
	}
	EXPECT_EQ(line(lines, 3), summary(3, 3 * v1().size(), 0, 0, 0, 0, 0));
	// Copying the path at each level took hundreds of MiB at half this
	// depth; the run itself needs a few, under a sanitizer's shadow
	// memory a hundred and more.
#ifndef VESK_SANITIZED
	EXPECT_LT(r.peak_rss_kib, 64 * 1024);
#endif
}

// Many folders with a file each, under a limit of 64 open files, walked
// from the folder above them or named file by file: the folders held for
// their files' turn stay within a share of the limit, and the rest are
// opened again when it comes, so that every file is upgraded.
TEST(TreeWalk, FoldersHeldForTheirFilesStayWithinTheLimit)
{
	constexpr int FOLDERS = 200;
	for (const bool by_file : {false, true}) {
		SCOPED_TRACE(by_file ? "each file given" : "the folder given");
		Scratch top;
		mkdir_p(top.file("wide"));
		std::vector<std::string> args = {"-j", "8"};
		for (int i = 0; i < FOLDERS; i++) {
			const std::string file = "wide/" + std::to_string(1000 + i) + "/x.vesk";
			mkdir_p(top.file("wide/" + std::to_string(1000 + i)));
			support::write_file(top.file(file), v1());
			if (by_file)
				args.push_back(file);
		}
		if (!by_file)
			args.push_back("wide");
		auto command = support::tree_command(args, top.path());
		command.open_files_limit = 64;
		const auto r = support::run(command);
		EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
		const auto lines = file_lines(r);
		ASSERT_FALSE(lines.empty());
		EXPECT_EQ(lines.back(), summary(FOLDERS, FOLDERS * v1().size(), 0, 0, 0, 0, 0)) << r.out;
	}
}

// The folders the walk let go on its way down are opened again on its way
// up, from the one below, or else by name from the one given: only where
// they are still the folders it found, so that a folder moved away meanwhile
// never leads the walk outside the tree (to a z.vesk of format 2 there).
// Held at the reading of the deepest folder, where the second and third
// levels are let go.
TEST(TreeWalk, FoldersLetGoAreOpenedAgainOnlyWhereTheyStillAre)
{
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	constexpr std::size_t DEPTH = 30;
	struct Case {
		const char *what;
		std::vector<std::pair<std::string, std::string>> moves;
		std::vector<std::string> lines;
		int status;
	} cases[] = {
		{"the third level moved out of the tree",
		 {{"deep/d/d", "away3"}},
		 {"upgraded deep/d/z.vesk: format 1 to 3, sorted duplicates",
		  "upgraded deep/z.vesk: format 1 to 3, sorted duplicates",
		  summary(2, 2 * v1().size(), 0, 0, 0, 0, 0)},
		 ALL_DONE},
		{"the second and third levels moved out of the tree",
		 {{"deep/d/d", "away3"}, {"deep/d", "away2"}},
		 {"refused deep/d: " + std::string(std::strerror(ENOENT)) +
			  " (opening the folder again)",
		  "upgraded deep/z.vesk: format 1 to 3, sorted duplicates",
		  summary(1, v1().size(), 0, 0, 1, 0, 0)},
		 SOME_REFUSED},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string why_again;
		bool done = false;
		for (int attempt = 0; attempt < 5 && !done; attempt++) {
			Scratch top("vesk-deepwalk");
			mkdir_p(top.file("deep"));
			auto chain = std::make_unique<Chain>(top.file("deep"), DEPTH);
			support::write_file(top.file("deep/z.vesk"), v1());
			support::write_file(top.file("deep/d/z.vesk"), v1());
			support::write_file(top.file("z.vesk"), image(2, sorted_records()));

			// Each folder is read by two calls, the last finding nothing.
			support::Held tool(support::tree_command({"-v", "-n", "-j", "1", "deep"}, top.path()),
					   {"getdents64", SYS_getdents64, int(2 * (DEPTH + 1))});
			ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
			for (const auto &[from, to] : c.moves)
				ASSERT_EQ(::rename(top.file(from).c_str(), top.file(to).c_str()), 0)
					<< from << ": " << std::strerror(errno);
			const bool in_time = tool.holding();
			const auto r = tool.wait();
			// Put back, for the chain to remove itself.
			for (auto m = c.moves.rbegin(); m != c.moves.rend(); ++m)
				ASSERT_EQ(::rename(top.file(m->second).c_str(), top.file(m->first).c_str()), 0);
			chain.reset();
			if (!in_time) {
				why_again = "the folders were moved after the walk was let go";
				continue;
			}
			EXPECT_EQ(file_lines(r), c.lines) << support::describe(r);
			EXPECT_EQ(r.exit_code, c.status);
			done = true;
		}
		EXPECT_TRUE(done) << "in 5 tries: " << why_again;
	}
}

// --- Names an ordinary user swaps under a root run ----------------------------

// The tree of an ordinary user, run over by root: top (root's) holds user,
// the user's folder, and other, another user's with its own db.vesk, and
// secret, root's alone.  Whatever the user renames or links meanwhile, the
// run upgrades only what its walk found, where it found it, and reads
// nothing it could not.
class SwapTree {
public:
	SwapTree()
	{
		EXPECT_EQ(::chmod(top.path().c_str(), 0755), 0);
		for (const auto &[dir, who, mode] :
		     {std::tuple{user, USER.uid, 0755}, {other, support::USER_B, 0755}, {secret, 0u, 0700}}) {
			mkdir_p(dir);
			EXPECT_EQ(::chown(dir.c_str(), who, who), 0) << dir;
			EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
		}
		write_as(other + "/db.vesk", support::USER_B);
		support::write_file(secret + "/key.vesk", v1());
		EXPECT_EQ(::chmod((secret + "/key.vesk").c_str(), 0600), 0);
		EXPECT_EQ(::mkfifo((secret + "/fifo").c_str(), 0600), 0);
	}

	// A format 1 file of uid's, as that user would make it.
	static void write_as(const std::string &path, uid_t uid)
	{
		support::write_file(path, v1());
		ASSERT_EQ(::chown(path.c_str(), uid, uid), 0) << path;
		ASSERT_EQ(::chmod(path.c_str(), 0644), 0) << path;
	}
	// Done by the user, in a process of the user's own: 0 or the errno
	// value of the first step that failed.
	static void act(const std::function<int()> &steps)
	{
		std::string why;
		EXPECT_EQ(support::as_user(USER, steps, why), 0) << why;
	}
	static int renamed(const std::string &from, const std::string &to)
	{
		return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
	}
	static int linked(const std::string &target, const std::string &link)
	{
		return ::symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno;
	}
	// Why the tests cannot be run here, or empty.
	static std::string unavailable()
	{
		if (::geteuid() != 0)
			return "an ordinary user against a root run needs root to make both";
		return support::Held::unavailable();
	}

	static inline const support::User USER{support::USER_A, support::GROUP_A, {}};
	Scratch top{"vesk-swaps"};
	const std::string user = top.file("user"), other = top.file("other"),
			  secret = top.file("secret");
};

// The record's lines that opened path to read it or walk it: a descriptor
// that is more than a place (O_PATH) and names path.
std::vector<std::string> opened(const std::string &record, const std::string &path)
{
	return support::recorded_calls(record, [&](const std::string &line) {
		return line.starts_with("open") && line.find("O_PATH") == std::string::npos &&
		       line.find("= ") != std::string::npos &&
		       line.substr(line.rfind("= ")).find("<" + path) != std::string::npos;
	});
}

// A link of root's in the user's folder, listed and not followed, renamed
// by the user over a folder the walk listed, between the walk and that
// folder's file's upgrade: the upgrade is of the file the walk found, in the
// folder it found it in, never of what the link leads to.  Where the folder
// is held, the file is upgraded where the user moved it; where it was let
// go (past the share of descriptors held, under a low limit), it is refused
// on opening it again, since the name is a link now.  Held at the first
// file's lock, in the first instant of its upgrade.
TEST(TreeSwapped, ARootLinkRenamedOverAListedFolderLeadsNowhereElse)
{
	if (std::string why = SwapTree::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	struct Case {
		const char *what;
		int folders_before; // of files of their own, walked first
		std::optional<rlim_t> open_files;
		std::string line;
		bool upgraded;
	} cases[] = {
		{"its folder held", 0, std::nullopt,
		 "upgraded user/sub/db.vesk: format 1 to 3, sorted duplicates", true},
		{"its folder opened again", 20, 64,
		 "refused user/sub/db.vesk: " + std::string(std::strerror(ENOTDIR)) +
			 " (opening its folder again)",
		 false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		SwapTree t;
		mkdir_p(t.user + "/sub");
		ASSERT_EQ(::chown((t.user + "/sub").c_str(), support::USER_A, support::GROUP_A), 0);
		SwapTree::write_as(t.user + "/sub/db.vesk", support::USER_A);
		for (int i = 0; i < c.folders_before; i++) {
			const std::string dir = t.user + "/a" + std::to_string(10 + i);
			mkdir_p(dir);
			SwapTree::write_as(dir + "/db.vesk", support::USER_A);
		}
		symlink_to(t.other, t.user + "/link");
		const auto theirs = stamp(t.other + "/db.vesk");

		auto command = support::tree_command({"-v", "-j", "1", "user"}, t.top.path());
		command.open_files_limit = c.open_files;
		const std::string record = t.top.file("record");
		support::Held tool(command, {"flock", SYS_flock, 1, record, "openat,openat2"});
		ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
		SwapTree::act([&] {
			if (int code = SwapTree::renamed(t.user + "/sub", t.user + "/moved"))
				return code;
			return SwapTree::renamed(t.user + "/link", t.user + "/sub");
		});
		EXPECT_TRUE(tool.holding()) << "the user was too slow";
		const auto r = tool.wait();

		const auto lines = file_lines(r);
		EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << r.out;
		EXPECT_EQ(r.exit_code, c.upgraded ? ALL_DONE : SOME_REFUSED) << support::describe(r);
		EXPECT_EQ(stamp(t.other + "/db.vesk"), theirs);
		EXPECT_EQ(opened(record, t.other), std::vector<std::string>{});
		if (c.upgraded)
			EXPECT_EQ(support::check_upgraded(t.user + "/moved/db.vesk", sorted_records(),
							  fixture::FLAG_DUPS_SORTED),
				  "");
		else
			EXPECT_EQ(support::read_file(t.user + "/moved/db.vesk"), v1());
		// Held where it should have been: at the first file's lock.
		const auto locks = support::recorded_calls(
			record, [](const std::string &line) { return line.starts_with("flock("); });
		ASSERT_FALSE(locks.empty());
		EXPECT_NE(locks[0].find("/db.vesk>"), std::string::npos) << locks[0];
	}
}

// A name given, swapped by the user for a link to what only root may open,
// at the first open of the name (where it is looked at) or at the first
// that reads it or enters it: root opens none of them, as strace's record
// of its opens shows.  Swapped before the look, the link is judged by the
// library's rule and refused as the user's; after it, a folder is walked
// from the descriptor the look opened, and a file is the library's to
// judge, which refuses the link at its name likewise.
TEST(TreeSwapped, ANameGivenSwappedForALinkIsNeverOpenedThroughIt)
{
	if (std::string why = SwapTree::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	struct Case {
		const char *what;
		std::string name;   // in the user's folder
		std::string target; // in top, or absolute
		bool folder;
	} cases[] = {
		{"a file, for a root-only file", "db.vesk", "secret/key.vesk", false},
		{"a file, for a device", "db.vesk", "/dev/null", false},
		{"a file, for a FIFO", "db.vesk", "secret/fifo", false},
		{"a folder, for a root-only folder", "shop", "secret", true},
	};
	for (const Case &c : cases) {
		for (const bool at_look : {true, false}) {
			SCOPED_TRACE(std::string(c.what) + (at_look ? ", at the look" : ", at the open"));
			SwapTree t;
			const std::string name = t.user + "/" + c.name;
			const std::string target =
				c.target.starts_with('/') ? c.target : t.top.file(c.target);
			if (c.folder) {
				mkdir_p(name);
				ASSERT_EQ(::chown(name.c_str(), support::USER_A, support::GROUP_A), 0);
				SwapTree::write_as(name + "/db.vesk", support::USER_A);
			} else {
				SwapTree::write_as(name, support::USER_A);
			}
			const auto command =
				support::tree_command({"-v", "-n", "-j", "1", name}, t.top.path());
			const auto opening = [&](const std::string &line) {
				const bool reads = line.find(c.folder ? "O_DIRECTORY" : "O_NONBLOCK") !=
							   std::string::npos &&
						   line.find("O_PATH") == std::string::npos;
				return (at_look || reads) && line.find("/" + c.name) != std::string::npos;
			};
			support::HoldAt at = support::first_call(command, {"openat", SYS_openat}, opening);
			ASSERT_GT(at.nth, 0) << "no open of " << name;
			at.record = t.top.file("record");
			support::Held tool(command, at);
			ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
			SwapTree::act([&] {
				if (int code = SwapTree::renamed(name, name + ".moved"))
					return code;
				return SwapTree::linked(target, name);
			});
			EXPECT_TRUE(tool.holding()) << "the user was too slow";
			const auto r = tool.wait();

			EXPECT_EQ(opened(at.record, target), std::vector<std::string>{});
			const auto lines = file_lines(r);
			ASSERT_EQ(lines.size(), 2u) << r.out;
			if (c.folder && !at_look) {
				EXPECT_EQ(line(lines, 0), "upgraded " + name +
							    "/db.vesk: format 1 to 3, sorted duplicates");
				EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
			} else {
				EXPECT_EQ(line(lines, 0), "refused " + name + ": " + std::strerror(EACCES) +
							    " (link " + name + " belongs to uid " +
							    std::to_string(support::USER_A) + ")");
				EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
			}
		}
	}
}

// The user renames the folder at the instant its file is swapped in, and
// puts an empty one in its place: the report of the file upgraded is of
// that file, its format fields and its sorted duplicates as upgraded, not
// of whatever the name holds by then.  Held at the exchange.
TEST(TreeSwapped, AFolderRenamedAtTheExchangeLeavesTheReportTrue)
{
	if (std::string why = SwapTree::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	SwapTree t;
	mkdir_p(t.user + "/sub");
	ASSERT_EQ(::chown((t.user + "/sub").c_str(), support::USER_A, support::GROUP_A), 0);
	SwapTree::write_as(t.user + "/sub/db.vesk", support::USER_A);

	support::Held tool(support::tree_command({"--json", "-j", "1", "user"}, t.top.path()),
			   {"renameat2", SYS_renameat2, 1});
	ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
	SwapTree::act([&] {
		if (int code = SwapTree::renamed(t.user + "/sub", t.user + "/moved"))
			return code;
		return ::mkdir((t.user + "/sub").c_str(), 0755) == 0 ? 0 : errno;
	});
	EXPECT_TRUE(tool.holding()) << "the user was too slow";
	const auto r = tool.wait();

	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	const auto lines = lines_of(r.out);
	ASSERT_EQ(lines.size(), 2u) << r.out;
	const std::string pages = std::to_string(size_of(t.user + "/moved/db.vesk") / 512);
	EXPECT_EQ(line(lines, 0), "{\"file\": \"user/sub/db.vesk\", \"outcome\": \"upgraded\", \"format\": 3, "
			    "\"page_size\": 512, \"pages\": " + pages +
				    ", \"records\": 60, \"duplicates\": \"sorted\", \"needs_upgrade\": "
				    "false, \"from_format\": 1, \"sorted_duplicates\": true}");
	EXPECT_EQ(support::check_upgraded(t.user + "/moved/db.vesk", sorted_records(),
					  fixture::FLAG_DUPS_SORTED),
		  "");
}

// Without a swap: a name given through a link of root's leads where the
// link does, a file as a folder; through the user's link to root's own, it
// is refused as the library refuses it, and what it leads to is left
// unread.
TEST(TreeSwapped, NamesGivenFollowLinksByTheLibrarysRule)
{
	if (std::string why = SwapTree::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	SwapTree t;
	SwapTree::write_as(t.user + "/db.vesk", support::USER_A);
	mkdir_p(t.user + "/shop");
	SwapTree::write_as(t.user + "/shop/db.vesk", support::USER_A);
	symlink_to("user/db.vesk", t.top.file("root-file"));
	symlink_to("user/shop", t.top.file("root-folder"));
	for (const char *name : {"key", "folder"}) {
		symlink_to(std::string("../secret") + (name == std::string("key") ? "/key.vesk" : ""),
			   t.user + "/" + name);
		ASSERT_EQ(::lchown((t.user + "/" + name).c_str(), support::USER_A, support::GROUP_A), 0);
	}
	const auto key = stamp(t.secret + "/key.vesk");

	const std::string record = t.top.file("record");
	const auto r = support::run_recorded(
		support::tree_command({"-v", "-j", "1", "root-file", "root-folder", "user/key", "user/folder"},
				      t.top.path()),
		"openat,openat2", record);
	const std::string refused = std::string(": ") + std::strerror(EACCES) + " (link " + t.user;
	const std::string by = " belongs to uid " + std::to_string(support::USER_A) + ")";
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded root-file: format 1 to 3, sorted duplicates",
			  "upgraded root-folder/db.vesk: format 1 to 3, sorted duplicates",
			  "refused user/key" + refused + "/key" + by,
			  "refused user/folder" + refused + "/folder" + by,
			  summary(2, 2 * v1().size(), 0, 0, 2, 0, 0),
		  }))
		<< support::describe(r);
	EXPECT_EQ(r.exit_code, SOME_REFUSED);
	for (const char *file : {"/db.vesk", "/shop/db.vesk"})
		EXPECT_EQ(support::check_upgraded(t.user + file, sorted_records(), fixture::FLAG_DUPS_SORTED),
			  "")
			<< file;
	EXPECT_EQ(stamp(t.secret + "/key.vesk"), key);
	EXPECT_EQ(opened(record, t.secret), std::vector<std::string>{});
}

// --- Going on past refusals, and the status -------------------------------

TEST(TreeRun, GoesOnPastRefusalsAndLeavesThemAsTheyWere)
{
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	support::write_file(shop + "/a.vesk", v1());
	support::write_file(shop + "/b.vesk", damaged());
	support::write_file(shop + "/c.vesk", v1());
	support::write_file(shop + "/d.vesk", v1());
	const LockHolder lock(shop + "/c.vesk");

	const auto r = tree({"-v", "-j", "1", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded shop/a.vesk: format 1 to 3, sorted duplicates",
			  std::string("refused shop/b.vesk: ") + DAMAGE,
			  "refused shop/c.vesk: " + lock.detail(),
			  "upgraded shop/d.vesk: format 1 to 3, sorted duplicates",
			  summary(2, 2 * v1().size(), 0, 0, 2, damaged().size() + v1().size(), 0),
		  }))
		<< support::describe(r);
	EXPECT_EQ(support::read_file(shop + "/b.vesk"), damaged());
	EXPECT_EQ(support::read_file(shop + "/c.vesk"), v1());
	EXPECT_EQ(support::entries(shop),
		  (std::vector<std::string>{"a.vesk", "b.vesk", "c.vesk", "d.vesk"}));
}

struct StatusCase {
	const char *name;
	std::vector<std::pair<std::string, Bytes (*)()>> files;
	std::vector<std::string> options;
	int status;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

Bytes current() { return image(3, sorted_records()); }

const StatusCase status_cases[] = {
	{"all_current", {{"a", current}, {"b", current}}, {}, ALL_DONE},
	{"upgraded_and_current", {{"a", current}, {"b", v1}}, {}, ALL_DONE},
	{"one_refused", {{"a", v1}, {"b", damaged}, {"c", current}}, {}, SOME_REFUSED},
	{"plan_of_one_refused", {{"a", v1}, {"b", damaged}}, {"-n"}, SOME_REFUSED},
	{"plan_of_upgrades", {{"a", v1}, {"b", current}}, {"-n"}, ALL_DONE},
	{"quiet_refused", {{"a", damaged}}, {"-q"}, SOME_REFUSED},
	{"quiet_upgraded", {{"a", v1}}, {"-q"}, ALL_DONE},
	{"no_path", {}, {}, USAGE},
	{"jobs_zero", {{"a", v1}}, {"-j", "0"}, USAGE},
	{"jobs_not_a_number", {{"a", v1}}, {"-j", "4x"}, USAGE},
	{"sorted_neither", {{"a", v1}}, {"--sorted=maybe"}, USAGE},
	{"unknown_option", {{"a", v1}}, {"-z"}, USAGE},
};

class TreeStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(TreeStatus, AnswersTheScript)
{
	const StatusCase &c = GetParam();
	Scratch top;
	std::vector<std::string> args = c.options;
	if (!c.files.empty()) {
		mkdir_p(top.file("shop"));
		for (const auto &[name, bytes] : c.files)
			support::write_file(top.file("shop/" + name), bytes());
		args.push_back("shop");
	}
	const auto before = stamps(top.path());
	const auto r = tree(args, top.path());
	EXPECT_EQ(r.exit_code, c.status) << support::describe(r);
	const bool quiet = std::find(c.options.begin(), c.options.end(), "-q") != c.options.end();
	if (c.status == USAGE) {
		EXPECT_TRUE(r.err.ends_with("usage: vesk_upgrade_tree [-nNqvV] [-h home] [-j jobs] "
					    "[--json] [--verify] [--sorted=auto|yes|no] "
					    "[--cross-devices] [--drop-hidden-attributes] path ...\n"))
			<< r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(stamps(top.path()), before);
	} else if (quiet) {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	} else {
		EXPECT_TRUE(last(file_lines(r)).starts_with("summary: ")) << r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, TreeStatus, testing::ValuesIn(status_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Files of another owner in a folder the caller may write: the caller's are
// upgraded, the others refused with the library's reason and left to their
// owner.
TEST(TreeRun, FilesOfOtherOwnersAreRefusedAndTheCallersUpgraded)
{
	const support::User caller{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(caller); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	ASSERT_EQ(::chown(shop.c_str(), caller.uid, caller.gid), 0);
	for (const char *name : {"mine.vesk", "theirs.vesk", "yours.vesk"}) {
		support::write_file(shop + "/" + name, v1());
		ASSERT_EQ(::chmod((shop + "/" + name).c_str(), 0644), 0);
	}
	ASSERT_EQ(::chown((shop + "/mine.vesk").c_str(), caller.uid, caller.gid), 0);
	ASSERT_EQ(::chown((shop + "/theirs.vesk").c_str(), support::USER_B, support::GROUP_B), 0);
	// A caller who does not own a file cannot keep its access time.
	auto stamp_but_atime = [](const std::string &path) {
		Stamp s = stamp(path);
		s.atime = 0;
		return s;
	};
	const auto theirs = stamp_but_atime(shop + "/theirs.vesk");
	const auto yours = stamp_but_atime(shop + "/yours.vesk");

	const auto r = support::run(support::tree_command({"-v", "-j", "2", "shop"}, top.path(), caller));
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	auto lines = file_lines(r);
	ASSERT_FALSE(lines.empty()) << support::describe(r);
	std::sort(lines.begin(), lines.end() - 1);
	const std::string denied = std::strerror(EPERM);
	EXPECT_EQ(lines,
		  (std::vector<std::string>{
			  "refused shop/theirs.vesk: " + denied + " (giving the new file owner 40002)",
			  "refused shop/yours.vesk: " + denied + " (giving the new file owner 0 (root))",
			  "upgraded shop/mine.vesk: format 1 to 3, sorted duplicates",
			  summary(1, v1().size(), 0, 0, 2, 2 * v1().size(), 0),
		  }))
		<< support::describe(r);
	EXPECT_EQ(stamp_but_atime(shop + "/theirs.vesk"), theirs);
	EXPECT_EQ(stamp_but_atime(shop + "/yours.vesk"), yours);
	EXPECT_EQ(support::entries(shop),
		  (std::vector<std::string>{"mine.vesk", "theirs.vesk", "yours.vesk"}));
}

// --- The plan ---------------------------------------------------------------

// -n changes no file (bytes, inode, every time) and leaves nothing behind;
// what it says of each file is what the run then does.
TEST(TreePlan, ChangesNothingAndIsWhatTheRunDoes)
{
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	mkdir_p(shop + "/sub");
	support::write_file(shop + "/sorted.vesk", v1());
	support::write_file(shop + "/unsorted.vesk", image(1, unsorted_dups()));
	support::write_file(shop + "/sub/two.vesk", image(2, sorted_records(), fixture::FLAG_DUPS_SORTED));
	support::write_file(shop + "/sub/three.vesk", current());
	support::write_file(shop + "/damaged.vesk", damaged());
	support::write_file(shop + "/locked.vesk", v1());
	support::write_file(shop + "/.sorted.vesk.vesk-upgrade.Ab12Cd", v1());
	symlink_to("sub", shop + "/link");
	for (const auto &[path, s] : stamps(shop))
		age(path);
	const LockHolder lock(shop + "/locked.vesk");
	const auto before = stamps(shop);

	// The library reads a leftover to tell what it is, keeping its access
	// time too.
	auto unchanged = [&] { return stamps(shop); };

	const auto plan = tree({"-n", "--json", "shop"}, top.path());
	EXPECT_EQ(plan.exit_code, SOME_REFUSED) << support::describe(plan);
	EXPECT_EQ(unchanged(), before);

	const auto text_plan = tree({"-n", "shop"}, top.path());
	EXPECT_TRUE(last(file_lines(text_plan)).starts_with("summary: ")) << text_plan.out;
	EXPECT_TRUE(text_plan.out.ends_with("\nplan only (-n): nothing was changed\n"))
		<< text_plan.out;
	EXPECT_EQ(unchanged(), before);

	const auto run = tree({"--json", "shop"}, top.path());
	EXPECT_EQ(run.exit_code, SOME_REFUSED) << support::describe(run);
	// By file: its outcome, and for an upgrade whether it records sorted
	// duplicates.
	auto said = [](const support::Result &r) {
		std::map<std::string, std::string> by_file;
		for (const auto &line : lines_of(r.out))
			if (!field(line, "file").empty())
				by_file[field(line, "file")] =
					field(line, "outcome") + " " + field(line, "sorted_duplicates");
		return by_file;
	};
	const std::map<std::string, std::string> expected = {
		{"\"shop/damaged.vesk\"", "\"refused\" "},
		{"\"shop/link\"", "\"skipped\" "},
		{"\"shop/locked.vesk\"", "\"refused\" "},
		{"\"shop/sorted.vesk\"", "\"upgraded\" true"},
		{"\"shop/sub/three.vesk\"", "\"current\" "},
		{"\"shop/sub/two.vesk\"", "\"upgraded\" true"},
		{"\"shop/unsorted.vesk\"", "\"upgraded\" false"},
	};
	EXPECT_EQ(said(plan), expected) << plan.out;
	EXPECT_EQ(said(run), expected) << run.out;
	EXPECT_EQ(field(last(lines_of(plan.out)), "plan_only"), "true");
	EXPECT_EQ(field(last(lines_of(run.out)), "plan_only"), "false");
}

// --- Lines and JSON -----------------------------------------------------------

// Each outcome's object: the fields vesk_inspect -j gives of the file as it
// is when the line is written, and the outcome's own.
TEST(TreeJson, EachOutcomeHasItsFields)
{
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	support::write_file(shop + "/a.vesk", v1());
	support::write_file(shop + "/b\nc.vesk", damaged());
	support::write_file(shop + "/d.vesk", current());
	symlink_to("d.vesk", shop + "/e");
	const auto old_pages = std::to_string(v1().size() / 512);

	const std::string refused =
		"{\"file\": \"shop/b\\u000ac.vesk\", \"outcome\": \"refused\", \"format\": 1, "
		"\"page_size\": 512, \"pages\": 5, \"records\": 60, \"duplicates\": \"unknown\", "
		"\"needs_upgrade\": true, \"error\": \"database file is corrupt\", \"code\": "
		"\"VESK_CORRUPT\", \"detail\": \"page 1 at byte 520: entry 1 is longer than a page "
		"of its size may hold\"}";
	const std::string current_file =
		"{\"file\": \"shop/d.vesk\", \"outcome\": \"current\", \"format\": 3, \"page_size\": "
		"512, \"pages\": " + std::to_string(current().size() / 512) +
		", \"records\": 60, \"duplicates\": \"unsorted\", \"needs_upgrade\": false}";
	const std::string link = "{\"file\": \"shop/e\", \"outcome\": \"skipped\", \"reason\": "
				 "\"symbolic link, not followed\"}";

	auto r = tree({"-n", "-j", "1", "--json", "shop"}, top.path());
	auto lines = lines_of(r.out);
	ASSERT_EQ(lines.size(), 5u) << r.out;
	EXPECT_EQ(line(lines, 0), "{\"file\": \"shop/a.vesk\", \"outcome\": \"upgraded\", \"format\": 1, "
			    "\"page_size\": 512, \"pages\": " + old_pages +
				    ", \"records\": 60, \"duplicates\": \"sorted\", \"needs_upgrade\": "
				    "true, \"from_format\": 1, \"sorted_duplicates\": true}");
	EXPECT_EQ(line(lines, 1), refused);
	EXPECT_EQ(line(lines, 2), current_file);
	EXPECT_EQ(line(lines, 3), link);
	EXPECT_TRUE(std::regex_match(
		line(lines, 4),
		std::regex(R"(\{"summary": \{"upgraded": \{"files": 1, "bytes": )" +
			   std::to_string(v1().size()) + R"(\}, "current": \{"files": 1, "bytes": )" +
			   std::to_string(current().size()) +
			   R"(\}, "refused": \{"files": 1, "bytes": )" +
			   std::to_string(damaged().size()) +
			   R"(\}, "skipped": \{"files": 1, "bytes": 0\}, )"
			   R"("seconds": [0-9]+\.[0-9]{3}, "plan_only": true\}\})")))
		<< line(lines, 4);
	EXPECT_EQ(r.err, "");

	r = tree({"-j", "1", "--json", "shop"}, top.path());
	lines = lines_of(r.out);
	ASSERT_EQ(lines.size(), 5u) << r.out;
	const auto new_pages = std::to_string(size_of(shop + "/a.vesk") / 512);
	EXPECT_EQ(line(lines, 0), "{\"file\": \"shop/a.vesk\", \"outcome\": \"upgraded\", \"format\": 3, "
			    "\"page_size\": 512, \"pages\": " + new_pages +
				    ", \"records\": 60, \"duplicates\": \"sorted\", \"needs_upgrade\": "
				    "false, \"from_format\": 1, \"sorted_duplicates\": true}");
	// A refusal in a run carries the upgrade's report, not a reading of the
	// file's fields.
	EXPECT_EQ(line(lines, 1), "{\"file\": \"shop/b\\u000ac.vesk\", \"outcome\": \"refused\", "
			    "\"error\": \"database file is corrupt\", \"code\": \"VESK_CORRUPT\", "
			    "\"detail\": \"page 1 at byte 520: entry 1 is longer than a page of its "
			    "size may hold\"}");
	EXPECT_EQ(line(lines, 2), current_file);
	EXPECT_EQ(line(lines, 3), link);
	EXPECT_EQ(field(line(lines, 4), "plan_only"), "false");
}

// The detail of a refusal is the library's text: in a line, escaped as the
// library's reports escape it; in JSON, escaped only as JSON escapes it.
TEST(TreeLines, DetailsAreEscapedForTheirOutput)
{
	Scratch top;
	const std::string name = "a\nb\\n";
	const auto text = tree({name}, top.path());
	EXPECT_EQ(line(file_lines(text), 0),
		  "refused a\\nb\\\\n: No such file or directory (opening ./a\\nb\\\\n)");
	const auto json = tree({"--json", name}, top.path());
	EXPECT_EQ(line(lines_of(json.out), 0),
		  "{\"file\": \"a\\u000ab\\\\n\", \"outcome\": \"refused\", \"error\": \"No such file "
		  "or directory\", \"code\": \"ENOENT\", \"detail\": \"opening ./a\\u000ab\\\\n\"}");
}

// Whatever bytes names hold, each line of --json is one that strict parsers
// take, and a name that is not UTF-8 comes with its bytes: a file's, and a
// leftover's beside it.
TEST(TreeLines, JsonIsStrictWhateverBytesNamesHold)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const auto &names = support::odd_names();
	for (const support::OddName &n : names) {
		support::write_file(top.file("shop/" + n.bytes), v1());
		support::write_file(top.file("shop/." + n.bytes + ".vesk-changed.Chng01"),
				    Bytes{'d', 'a', 't', 'a'});
	}
	for (const bool plan : {true, false}) {
		const auto r = tree(plan ? std::vector<std::string>{"-n", "--json", "shop"}
					 : std::vector<std::string>{"--json", "shop"},
				    top.path());
		// The changed originals need a person.
		EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
		EXPECT_EQ(support::strict_json_problems(r.out), "");
		auto lines = lines_of(r.out);
		ASSERT_EQ(lines.size(), names.size() + 1) << r.out;
		lines.pop_back(); // the summary
		// Lines come as files are done, several at a time.
		std::vector<std::string> want;
		for (const support::OddName &n : names) {
			const std::string json = n.json.substr(1, n.json.size() - 2);
			const auto bytes = [&](const char *key, const std::string &hex) {
				return n.hex.empty() ? ""
						     : ", \"" + std::string(key) + "_bytes\": \"" + hex + "\"";
			};
			const std::string line = "{\"file\": \"shop/" + json + "\"" +
						 bytes("file", "73686f702f" + n.hex) +
						 ", \"outcome\": \"upgraded\"";
			const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
				return l.starts_with(line);
			});
			ASSERT_NE(it, lines.end()) << n.what << ": " << line << "\n" << r.out;
			EXPECT_TRUE(it->ends_with(
				", \"leftovers\": [{\"name\": \"." + json + ".vesk-changed.Chng01\"" +
				bytes("name", "2e" + n.hex + "2e7665736b2d6368616e6765642e43686e673031") +
				", \"size\": 4, \"kind\": \"changed\"}]}"))
				<< n.what << ": " << *it;
			lines.erase(it);
		}
	}
}

// --- Leftovers ----------------------------------------------------------------

// What runs that died left beside a file, one of each kind, as the library
// tells them apart: by their names and by what they hold against the file.
struct LeftoverFiles {
	std::string dir;
	explicit LeftoverFiles(const std::string &folder) : dir(folder)
	{
		// a.vesk (format 1) and what its upgrades and checks left.
		support::write_file(dir + "/a.vesk", v1());
		support::write_file(dir + "/.a.vesk.vesk-upgrade.Part01", v1());
		support::write_file(dir + "/.a.vesk.vesk-upgrade.New002", image(3, sorted_records()));
		support::write_file(dir + "/.a.vesk.vesk-check.Prob03", Bytes(512, 0));
		support::write_file(dir + "/.a.vesk.vesk-upgrade.Unkn04", Bytes(700, 0x5a));
		support::write_file(dir + "/.a.vesk.vesk-changed.Chng05", Bytes{'d', 'a', 't', 'a'});
		// c.vesk, in format 3 already, and its original that was swapped out.
		support::write_file(dir + "/c.vesk", current());
		support::write_file(dir + "/.c.vesk.vesk-upgrade.Old006", v1());
	}
};

constexpr const char *CHANGED_LINE = ".a.vesk.vesk-changed.Chng05: changed original, 4 bytes; "
				     "holds a writer's data found nowhere else; not removed";
constexpr const char *UNKNOWN_LINE = ".a.vesk.vesk-upgrade.Unkn04: leftover of unknown kind, "
				     "700 bytes; cannot be told; kept";

// Each is listed after its file's line, with its kind and what becomes of
// it; the upgrade removes the redundant ones and keeps the others, which
// need a person: the status says so.
TEST(TreeLeftovers, AreListedWithWhatBecomesOfThem)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const LeftoverFiles files(top.file("shop"));
	const std::string v1_bytes = std::to_string(v1().size());

	const auto plan = tree({"-v", "-n", "-j", "1", "shop"}, top.path());
	EXPECT_EQ(plan.exit_code, SOME_REFUSED) << support::describe(plan);
	auto lines = file_lines(plan);
	ASSERT_FALSE(lines.empty()) << support::describe(plan);
	lines.pop_back();
	EXPECT_EQ(lines, (std::vector<std::string>{
				 "upgraded shop/a.vesk: format 1 to 3, sorted duplicates",
				 std::string("leftover shop/") + CHANGED_LINE,
				 "leftover shop/.a.vesk.vesk-check.Prob03: probe of a check, 512 bytes; "
				 "the next upgrade removes it",
				 "leftover shop/.a.vesk.vesk-upgrade.New002: complete new file never "
				 "swapped in, " + std::to_string(current().size()) +
					 " bytes; the next upgrade removes it",
				 "leftover shop/.a.vesk.vesk-upgrade.Part01: incomplete new file, " +
					 v1_bytes + " bytes; the next upgrade removes it",
				 std::string("leftover shop/") + UNKNOWN_LINE,
				 "current shop/c.vesk: format 3",
				 "leftover shop/.c.vesk.vesk-upgrade.Old006: original swapped out, " +
					 v1_bytes + " bytes; the next upgrade removes it",
			 }))
		<< plan.out;

	const auto run = tree({"-j", "1", "--json", "shop"}, top.path());
	EXPECT_EQ(run.exit_code, SOME_REFUSED) << support::describe(run);
	lines = lines_of(run.out);
	ASSERT_EQ(lines.size(), 3u) << run.out;
	EXPECT_TRUE(line(lines, 0).ends_with(
		", \"leftovers\": [{\"name\": \".a.vesk.vesk-changed.Chng05\", \"size\": 4, \"kind\": "
		"\"changed\"}, {\"name\": \".a.vesk.vesk-upgrade.Unkn04\", \"size\": 700, \"kind\": "
		"\"unknown\"}]}"))
		<< line(lines, 0);
	EXPECT_EQ(field(line(lines, 1), "leftovers"), "") << line(lines, 1);
	EXPECT_EQ(support::entries(top.file("shop")),
		  (std::vector<std::string>{".a.vesk.vesk-changed.Chng05", ".a.vesk.vesk-upgrade.Unkn04",
					    "a.vesk", "c.vesk"}));
	EXPECT_EQ(support::read_file(top.file("shop/.a.vesk.vesk-changed.Chng05")),
		  (Bytes{'d', 'a', 't', 'a'}));

	// Once the person has looked at them and removed them, all is well.
	for (const char *name : {".a.vesk.vesk-changed.Chng05", ".a.vesk.vesk-upgrade.Unkn04"})
		ASSERT_EQ(::unlink(top.file(std::string("shop/") + name).c_str()), 0);
	EXPECT_EQ(tree({"shop"}, top.path()).exit_code, ALL_DONE);
}

// With -j 2, one thread upgrades a, holding its lock, while the other goes
// through the files beside it: a name of each of theirs that is a hard link
// of a is a leftover of theirs, listed, of unknown kind, and kept.  a's
// upgrade is held at its swap, the one swap of the run, for the other
// thread to meet its lock.
TEST(TreeLeftovers, AHardLinkOfAFileAnotherThreadUpgradesIsListed)
{
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	support::write_file(shop + "/a.vesk", v1());
	std::vector<std::string> want, links;
	// Files without links come first to the other thread, so that a's
	// lock is there when it meets the links, rather than the two threads'
	// locks of a meeting.
	for (int i = 10; i < 30; i++) {
		const std::string c = "a" + std::to_string(i) + ".vesk";
		support::write_file(shop + "/" + c, current());
		want.push_back("current shop/" + c + ": format 3");
	}
	for (int i = 1; i <= 8; i++) {
		const std::string b = "b" + std::to_string(i) + ".vesk", link = "." + b + ".vesk-upgrade.HardLk";
		support::write_file(shop + "/" + b, current());
		ASSERT_EQ(::link((shop + "/a.vesk").c_str(), (shop + "/" + link).c_str()), 0);
		links.push_back(link);
		want.push_back("current shop/" + b + ": format 3");
		want.push_back("leftover shop/" + link + ": leftover of unknown kind, " +
			       std::to_string(v1().size()) + " bytes; cannot be told; kept");
	}
	// Each file is said as it is done: a, held, last.
	want.push_back("upgraded shop/a.vesk: format 1 to 3, sorted duplicates");
	support::Held run(support::tree_command({"-v", "-j", "2", "shop"}, top.path()),
			  {"renameat2", SYS_renameat2}, std::chrono::seconds(3));
	const auto r = run.wait();
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	auto lines = file_lines(r);
	ASSERT_FALSE(lines.empty()) << support::describe(r);
	lines.pop_back();
	EXPECT_EQ(lines, want) << r.out;
	for (const std::string &link : links)
		EXPECT_EQ(support::read_file(shop + "/" + link), v1()) << link;
	EXPECT_EQ(support::check_upgraded(shop + "/a.vesk", sorted_records(), fixture::FLAG_DUPS_SORTED), "");
}

// A redundant leftover the upgrade could not remove stays, and its line
// says so: the file owner's, in a folder whose sticky bit keeps it from
// another caller, whose upgrade of the current file leaves the file be.
TEST(TreeLeftovers, ThatTheUpgradeCouldNotRemoveAreSaidToStay)
{
	const support::User caller{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(caller); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	ASSERT_EQ(::chmod(shop.c_str(), 01777), 0);
	support::write_file(shop + "/c.vesk", current());
	support::write_file(shop + "/.c.vesk.vesk-upgrade.Old006", v1());
	for (const char *name : {"/c.vesk", "/.c.vesk.vesk-upgrade.Old006"}) {
		ASSERT_EQ(::chmod((shop + name).c_str(), 0644), 0);
		ASSERT_EQ(::chown((shop + name).c_str(), support::USER_B, support::GROUP_B), 0);
	}
	const auto r = support::run(support::tree_command({"-v", "shop"}, top.path(), caller));
	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	const auto lines = file_lines(r);
	ASSERT_EQ(lines.size(), 3u) << r.out;
	EXPECT_EQ(line(lines, 1), "leftover shop/.c.vesk.vesk-upgrade.Old006: original swapped out, " +
				    std::to_string(v1().size()) + " bytes; the upgrade did not remove it");
}

// Names of the library's own that another user (neither the caller nor the
// file's owner) planted beside a file, in a folder anyone may write: listed
// as that user's and left alone, in the plan and in the run, whether the
// file's owner runs it or root; the status is the file's alone.
TEST(TreeLeftovers, ThatAnotherUserPlantedAreThatUsersAndLeftAlone)
{
	const support::User owner{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(owner); !why.empty())
		GTEST_SKIP() << why;
	for (const support::PlantCase &c : support::plant_cases(owner)) {
		Scratch top;
		const auto planted = support::plant_beside_db(top.path(), v1(), owner, c.planter);
		const std::string shop = top.file("shop");
		std::vector<std::string> lines = {"upgraded shop/db: format 1 to 3, sorted duplicates"};
		std::string json;
		std::map<std::string, Stamp> before;
		for (const support::Planted &p : planted) {
			lines.push_back("leftover shop/" + p.name + ": " + p.line);
			json += (json.empty() ? "" : ", ") + p.json;
			before[p.name] = stamp(shop + "/" + p.name);
		}
		lines.push_back(summary(1, v1().size(), 0, 0, 0, 0, 0));
		const auto run = [&](const std::vector<std::string> &args) {
			return support::run(support::tree_command(args, top.path(), c.caller));
		};

		auto r = run({"-v", "-n", "shop"});
		EXPECT_EQ(r.exit_code, ALL_DONE) << c.who << ": " << support::describe(r);
		EXPECT_EQ(file_lines(r), lines) << c.who;
		r = run({"-n", "--json", "shop"});
		EXPECT_EQ(r.exit_code, ALL_DONE) << c.who << ": " << support::describe(r);
		EXPECT_TRUE(line(lines_of(r.out), 0).ends_with(", \"leftovers\": [" + json + "]}"))
			<< c.who << ": " << r.out;
		EXPECT_EQ(support::strict_json_problems(r.out), "") << c.who;
		r = run({"-v", "shop"});
		EXPECT_EQ(r.exit_code, ALL_DONE) << c.who << ": " << support::describe(r);
		EXPECT_EQ(file_lines(r), lines) << c.who;
		// Not read either: a read by a caller who is not the owner moves the
		// access time.
		for (const support::Planted &p : planted)
			EXPECT_EQ(stamp(shop + "/" + p.name), before[p.name]) << c.who << ": " << p.name;
	}
}

// --- Sorted duplicates --------------------------------------------------------

struct SortedCase {
	const char *mode;
	// For each file: its line after the path, and the flags of the file it
	// becomes ("" and the original left where refused).
	const char *sorted_one, *unsorted_one, *format_two;
	bool sorted_one_flag, unsorted_one_flag;
};

void PrintTo(const SortedCase &c, std::ostream *os) { *os << c.mode; }

constexpr const char *SORTED = "format 1 to 3, sorted duplicates";
constexpr const char *PLAIN = "format 1 to 3, duplicates not sorted";
constexpr const char *KEPT = "format 2 to 3, sorted duplicates";
constexpr const char *UNSORTED_REFUSED = "duplicate records are not in sorted order";

const SortedCase sorted_cases[] = {
	{"auto", SORTED, PLAIN, KEPT, true, false},
	{"yes", SORTED, UNSORTED_REFUSED, KEPT, true, false},
	{"no", PLAIN, PLAIN, KEPT, false, false},
};

class TreeSorted : public testing::TestWithParam<SortedCase> {};

// Each mode does to format 1 files what it says, says it in the line, and
// leaves format 2's record as it was; the plan says the same beforehand.
TEST_P(TreeSorted, UpgradesFormatOneFilesAsTheModeSays)
{
	const SortedCase &c = GetParam();
	Scratch top;
	mkdir_p(top.file("shop"));
	support::write_file(top.file("shop/1-sorted.vesk"), v1());
	support::write_file(top.file("shop/2-unsorted.vesk"), image(1, unsorted_dups()));
	support::write_file(top.file("shop/3-two.vesk"),
			    image(2, sorted_records(), fixture::FLAG_DUPS_SORTED));
	const std::vector<std::string> args = {"-v", "-j", "1", std::string("--sorted=") + c.mode,
					       "shop"};

	auto plan_args = args;
	plan_args.insert(plan_args.begin(), "-n");
	auto plan = file_lines(tree(plan_args, top.path()));
	auto run = file_lines(tree(args, top.path()));
	ASSERT_EQ(run.size(), 4u);
	const bool refused = std::string(c.unsorted_one) == UNSORTED_REFUSED;
	EXPECT_EQ(run[0], std::string("upgraded shop/1-sorted.vesk: ") + c.sorted_one);
	EXPECT_TRUE(std::regex_match(
		run[1], std::regex(std::string(refused ? "refused" : "upgraded") +
				   " shop/2-unsorted.vesk: " + support::quoted_for_regex(c.unsorted_one) +
				   (refused ? " \\(page 1 at byte [0-9]+: .*\\)" : ""))))
		<< run[1];
	EXPECT_EQ(run[2], std::string("upgraded shop/3-two.vesk: ") + c.format_two);
	EXPECT_EQ(plan, run);

	EXPECT_EQ(support::check_upgraded(top.file("shop/1-sorted.vesk"), sorted_records(),
					  c.sorted_one_flag ? fixture::FLAG_DUPS_SORTED : 0),
		  "");
	if (refused)
		EXPECT_EQ(support::read_file(top.file("shop/2-unsorted.vesk")), image(1, unsorted_dups()));
	else
		EXPECT_EQ(support::check_upgraded(top.file("shop/2-unsorted.vesk"), unsorted_dups(),
						  c.unsorted_one_flag ? fixture::FLAG_DUPS_SORTED : 0),
			  "");
	EXPECT_EQ(support::check_upgraded(top.file("shop/3-two.vesk"), sorted_records(),
					  fixture::FLAG_DUPS_SORTED),
		  "");
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeSorted, testing::ValuesIn(sorted_cases),
			 [](const auto &param_info) { return std::string(param_info.param.mode); });

// --- What needs a person ------------------------------------------------------

// A tree with a file of each outcome, two reasons for a refusal and
// leftovers that need a person and that need nobody.
struct MixedTree {
	const std::string shop;
	const LeftoverFiles leftovers{shop}; // a.vesk upgraded, c.vesk current
	std::optional<LockHolder> lock;
	explicit MixedTree(const std::string &folder) : shop(folder)
	{
		support::write_file(shop + "/b.vesk", damaged());
		support::write_file(shop + "/d.vesk", v1());
		support::write_file(shop + "/e.vesk", damaged());
		lock.emplace(shop + "/d.vesk");
		symlink_to(shop, shop + "/link");
	}
	std::string lock_detail() const { return lock->detail(); }
};

std::uint64_t refused_bytes() { return 2 * damaged().size() + v1().size(); }

// Without -v, only what needs a person has a line: each refusal, and each
// leftover that needs one; the summary then lists the refused files under
// their reason, in the walk's order whatever order they were done in.
TEST(TreePeople, OnlyWhatNeedsAPersonHasALineAndTheSummaryGroupsTheRefusals)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const MixedTree t(top.file("shop"));
	const std::vector<std::string> groups = {
		"refused: database file is corrupt",
		std::string("  shop/b.vesk (") + DAMAGE_DETAIL + ")",
		std::string("  shop/e.vesk (") + DAMAGE_DETAIL + ")",
		"refused: database file is in use by another process",
		"  shop/d.vesk (locked by " + support::this_process() + ")",
	};
	const std::string counts =
		summary(1, v1().size(), 1, current().size(), 3, refused_bytes(), 1);

	for (const bool plan : {true, false}) {
		const auto r = tree(plan ? std::vector<std::string>{"-n", "shop"}
					 : std::vector<std::string>{"shop"},
				    top.path());
		EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
		auto lines = file_lines(r);
		ASSERT_FALSE(lines.empty()) << r.out;
		EXPECT_EQ(lines.back(), counts) << r.out;
		lines.pop_back();
		std::sort(lines.begin(), lines.end());
		EXPECT_EQ(lines, (std::vector<std::string>{
					 std::string("leftover shop/") + CHANGED_LINE,
					 std::string("leftover shop/") + UNKNOWN_LINE,
					 std::string("refused shop/b.vesk: ") + DAMAGE,
					 "refused shop/d.vesk: " + t.lock_detail(),
					 std::string("refused shop/e.vesk: ") + DAMAGE,
				 }))
			<< r.out;
		EXPECT_EQ(refusals_of(r), groups) << r.out;
		EXPECT_EQ(r.out.ends_with("\nplan only (-n): nothing was changed\n"), plan) << r.out;
	}
	EXPECT_EQ(support::check_upgraded(top.file("shop/a.vesk"), sorted_records(),
					  fixture::FLAG_DUPS_SORTED),
		  "");
}

// -v gives a line for every file and every leftover, as the walk met them,
// and the same summary.
TEST(TreePeople, VerboseGivesEveryFilesLine)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const MixedTree t(top.file("shop"));
	const std::string v1_bytes = std::to_string(v1().size());
	const auto r = tree({"-v", "-n", "-j", "1", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{
			  "upgraded shop/a.vesk: format 1 to 3, sorted duplicates",
			  std::string("leftover shop/") + CHANGED_LINE,
			  "leftover shop/.a.vesk.vesk-check.Prob03: probe of a check, 512 bytes; "
			  "the next upgrade removes it",
			  "leftover shop/.a.vesk.vesk-upgrade.New002: complete new file never "
			  "swapped in, " + std::to_string(current().size()) +
				  " bytes; the next upgrade removes it",
			  "leftover shop/.a.vesk.vesk-upgrade.Part01: incomplete new file, " + v1_bytes +
				  " bytes; the next upgrade removes it",
			  std::string("leftover shop/") + UNKNOWN_LINE,
			  std::string("refused shop/b.vesk: ") + DAMAGE,
			  "current shop/c.vesk: format 3",
			  "leftover shop/.c.vesk.vesk-upgrade.Old006: original swapped out, " + v1_bytes +
				  " bytes; the next upgrade removes it",
			  "refused shop/d.vesk: " + t.lock_detail(),
			  std::string("refused shop/e.vesk: ") + DAMAGE,
			  "skipped shop/link: symbolic link, not followed",
			  summary(1, v1().size(), 1, current().size(), 3, refused_bytes(), 1),
		  }))
		<< r.out;
	EXPECT_EQ(refusals_of(r).size(), 5u) << r.out;
}

// The first file refused in the walk is the last done (its damage is at
// its end, the other's at its start): the summary lists it first all the
// same.
TEST(TreePeople, RefusalsAreListedInTheWalksOrder)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	auto slow = fixture::encode(fixture::make(1, 4096, fixture::records(40000, 0, 100)));
	slow[slow.size() - 4096 + 8 + 1] ^= 0x40;
	support::write_file(top.file("shop/a.vesk"), slow);
	support::write_file(top.file("shop/b.vesk"), damaged());
	const auto r = tree({"-j", "2", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, SOME_REFUSED) << support::describe(r);
	const auto lines = file_lines(r);
	ASSERT_EQ(lines.size(), 3u) << r.out;
	const auto groups = refusals_of(r);
	ASSERT_EQ(groups.size(), 3u) << r.out;
	EXPECT_EQ(line(groups, 0), "refused: database file is corrupt");
	EXPECT_TRUE(line(groups, 1).starts_with("  shop/a.vesk (page ")) << r.out;
	EXPECT_EQ(line(groups, 2), std::string("  shop/b.vesk (") + DAMAGE_DETAIL + ")");
}

// A run with nothing for a person prints its summary alone.
TEST(TreePeople, AllWellIsTheSummaryAlone)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	support::write_file(top.file("shop/a.vesk"), v1());
	support::write_file(top.file("shop/c.vesk"), current());
	symlink_to(top.file("shop"), top.file("shop/link"));
	const auto r = tree({"shop"}, top.path());
	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	EXPECT_EQ(file_lines(r),
		  (std::vector<std::string>{summary(1, v1().size(), 1, current().size(), 0, 0, 1)}))
		<< r.out;
	EXPECT_EQ(r.err, "");
}

// --- --verify -----------------------------------------------------------------

// Format 2 with a page whose checksum is wrong, which the upgrade carries
// as it is; and format 3 the same, which it leaves alone.
Bytes bad_checksum(std::uint32_t version)
{
	auto b = image(version, sorted_records(), fixture::FLAG_DUPS_SORTED);
	b[2 * 512 - 1] ^= 0x01;
	return b;
}
constexpr const char *BAD_CHECKSUM =
	"database file is corrupt (page 1 at byte 520: its checksum is wrong)";

struct VerifyTree {
	const std::string shop;
	explicit VerifyTree(const std::string &folder) : shop(folder)
	{
		support::write_file(shop + "/bad2.vesk", bad_checksum(2));
		support::write_file(shop + "/bad3.vesk", bad_checksum(3));
		support::write_file(shop + "/one.vesk", image(1, unsorted_dups()));
		support::write_file(shop + "/two.vesk",
				    image(2, sorted_records(), fixture::FLAG_DUPS_SORTED));
	}
};

// Every page is checked first: a damaged file is refused, with the page,
// and left as it was; the plan says so beforehand; sound files are
// upgraded as without it, the sorted flag as the run uses it.
TEST(TreeVerify, RefusesADamagedFileAsItIsAndUpgradesTheSound)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const VerifyTree t(top.file("shop"));
	const std::vector<std::string> lines = {
		std::string("refused shop/bad2.vesk: ") + BAD_CHECKSUM,
		std::string("refused shop/bad3.vesk: ") + BAD_CHECKSUM,
		"upgraded shop/one.vesk: format 1 to 3, duplicates not sorted",
		"upgraded shop/two.vesk: format 2 to 3, sorted duplicates",
		summary(2, image(1, unsorted_dups()).size() + v1().size(), 0, 0, 2,
			2 * bad_checksum(2).size(), 0),
	};
	const auto before = stamps(t.shop);

	const auto plan = tree({"-v", "-n", "-j", "1", "--verify", "shop"}, top.path());
	EXPECT_EQ(plan.exit_code, SOME_REFUSED) << support::describe(plan);
	EXPECT_EQ(file_lines(plan), lines) << plan.out;
	EXPECT_EQ(stamps(t.shop), before);

	const auto run = tree({"-v", "-j", "1", "--verify", "shop"}, top.path());
	EXPECT_EQ(run.exit_code, SOME_REFUSED) << support::describe(run);
	EXPECT_EQ(file_lines(run), lines) << run.out;
	EXPECT_EQ(refusals_of(run),
		  (std::vector<std::string>{"refused: database file is corrupt",
					    "  shop/bad2.vesk (page 1 at byte 520: its checksum is wrong)",
					    "  shop/bad3.vesk (page 1 at byte 520: its checksum is wrong)"}));
	for (const char *name : {"bad2.vesk", "bad3.vesk"}) {
		const std::string path = t.shop + "/" + name;
		EXPECT_EQ(stamp(path).bytes, before.at(path).bytes) << name;
		EXPECT_EQ(stamp(path).ino, before.at(path).ino) << name;
	}
	EXPECT_EQ(support::entries(t.shop),
		  (std::vector<std::string>{"bad2.vesk", "bad3.vesk", "one.vesk", "two.vesk"}));
	EXPECT_EQ(support::check_upgraded(t.shop + "/one.vesk", unsorted_dups(), 0), "");
	EXPECT_EQ(support::check_upgraded(t.shop + "/two.vesk", sorted_records(),
					  fixture::FLAG_DUPS_SORTED),
		  "");
}

// Without it, format 2 pages are carried as they are: the damaged file is
// upgraded, and the current one left alone, as the manual says.
TEST(TreeVerify, WithoutItFormatTwoPagesAreCarriedAsTheyAre)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	const VerifyTree t(top.file("shop"));
	const auto r = tree({"-v", "-j", "1", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	EXPECT_EQ(line(file_lines(r), 0), "upgraded shop/bad2.vesk: format 2 to 3, sorted duplicates")
		<< r.out;
	EXPECT_EQ(line(file_lines(r), 1), "current shop/bad3.vesk: format 3") << r.out;
}

// --- Several files at once ----------------------------------------------------

// With many threads, every line is whole: each file's line comes once, as
// it would alone, long names and long details included.
TEST(TreeJobs, LinesComeWholeAndEachFileOnce)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	std::set<std::string> expected;
	for (int i = 0; i < 240; i++) {
		const std::string name = std::to_string(1000 + i) + std::string(180, 'n') + ".vesk";
		const bool bad = i % 5 == 0;
		support::write_file(top.file("shop/" + name), bad ? damaged() : v1());
		expected.insert((bad ? "refused shop/" : "upgraded shop/") + name +
				(bad ? std::string(": ") + DAMAGE
				     : ": format 1 to 3, sorted duplicates"));
	}
	const auto r = tree({"-v", "-j", "8", "shop"}, top.path());
	EXPECT_EQ(r.exit_code, SOME_REFUSED);
	auto lines = file_lines(r);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), summary(192, 192 * v1().size(), 0, 0, 48, 48 * damaged().size(), 0));
	lines.pop_back();
	EXPECT_EQ(lines.size(), expected.size());
	EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
}

// --- Progress -------------------------------------------------------------------

// On a terminal, standard error shows the progress line, and clears it at
// the end; not on a pipe, and not with -q.
TEST(TreeProgress, IsDrawnOnATerminalOnly)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	for (const char *name : {"a.vesk", "b.vesk", "c.vesk"})
		support::write_file(top.file(std::string("shop/") + name), v1());
	auto on_terminal = [&](const std::vector<std::string> &args) {
		auto c = support::tree_command(args, top.path());
		c.stderr_to_terminal = true;
		return support::run(c);
	};
	auto r = on_terminal({"-v", "-n", "shop"});
	EXPECT_EQ(r.exit_code, ALL_DONE) << support::describe(r);
	EXPECT_TRUE(std::regex_search(r.err, std::regex("\r0/3 files, 0 bytes of [0-9.]+ KiB\033\\[K")))
		<< r.err;
	EXPECT_TRUE(r.err.ends_with("\r\033[K")) << r.err;
	EXPECT_EQ(lines_of(r.out).size(), 5u) << r.out;

	r = on_terminal({"-q", "shop"});
	EXPECT_EQ(r.err, "");
	r = tree({"shop"}, top.path());
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_code, ALL_DONE);
}

// --- Signals --------------------------------------------------------------------

struct SignalCase {
	const char *name;
	int sent;
	std::vector<int> ignored; // when the program starts
	bool verbose;             // -v: the files not begun are named too
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

const SignalCase signal_cases[] = {
	{"SIGINT", SIGINT, {}, true},
	{"SIGHUP_ignored_at_start", SIGHUP, {SIGHUP}, true},
	{"SIGTERM_without_v", SIGTERM, {}, false},
};

class TreeSignals : public testing::TestWithParam<SignalCase> {};

// A signal while three files are in hand: the three are finished and said
// to be, at once; the rest are left as they were, counted in one line (and
// with -v listed as not begun); and the program ends by the signal.
TEST_P(TreeSignals, FilesInHandAreFinishedAndTheRestListed)
{
	const SignalCase &c = GetParam();
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	// Large enough (about 36 MiB each) to be caught in hand.
	const auto big_records = fixture::records(300000, 0, 100, 3);
	const Bytes big = fixture::encode(fixture::make(1, 4096, big_records));
	const char *const bigs[] = {"a1.vesk", "a2.vesk", "a3.vesk"};
	const char *const smalls[] = {"b1.vesk", "b2.vesk", "b3.vesk", "b4.vesk"};

	support::Result r;
	bool caught = false;
	for (int attempt = 0; attempt < 5 && !caught; attempt++) {
		for (const char *name : bigs)
			support::write_file(shop + "/" + name, big);
		for (const char *name : smalls)
			support::write_file(shop + "/" + name, v1());
		std::vector<std::string> args = {"-j", "3", "shop"};
		if (c.verbose)
			args.insert(args.begin(), "-v");
		auto command = support::tree_command(args, top.path());
		command.ignored_signals = c.ignored;
		support::Process p(command);
		auto all_in_hand = [&] {
			for (const char *name : bigs)
				if (support::temporaries(shop, name).empty())
					return false;
			return true;
		};
		// Stopped once the three temporary files exist, the signal is sent
		// only if they are all still there.
		if (support::wait_until(all_in_hand)) {
			p.send(SIGSTOP);
			ASSERT_TRUE(support::wait_until(
				[&] { return std::string_view("TZ").find(p.state()) != std::string_view::npos; }));
			caught = p.state() == 'T' && all_in_hand();
			if (caught)
				p.send(c.sent);
			p.send(SIGCONT);
		}
		r = p.wait();
	}
	ASSERT_TRUE(caught) << "three upgrades were never caught in hand at once";

	EXPECT_EQ(r.term_signal, c.sent) << support::describe(r);
	EXPECT_EQ(r.err, std::string("vesk_upgrade_tree: ") + "SIG" + sigabbrev_np(c.sent) +
				 ": finishing 3 files, then stopping\n");
	auto lines = file_lines(r);
	const std::string stopped = std::string("not begun, stopped by SIG") + sigabbrev_np(c.sent);
	const std::size_t listed = c.verbose ? 7 : 0;
	ASSERT_EQ(lines.size(), listed + 2) << r.out;
	std::sort(lines.begin(), lines.begin() + (c.verbose ? 3 : 0));
	for (int i = 0; i < 3; i++) {
		if (c.verbose) {
			EXPECT_EQ(line(lines, i), std::string("upgraded shop/") + bigs[i] +
							  ": format 1 to 3, sorted duplicates");
		}
		EXPECT_EQ(support::check_upgraded(shop + "/" + bigs[i], big_records,
						  fixture::FLAG_DUPS_SORTED),
			  "");
	}
	for (int i = 0; i < 4; i++) {
		if (c.verbose) {
			EXPECT_EQ(line(lines, 3 + i),
				  std::string("skipped shop/") + smalls[i] + ": " + stopped);
		}
		EXPECT_EQ(support::read_file(shop + "/" + smalls[i]), v1());
	}
	EXPECT_EQ(line(lines, listed), stopped + ": 4 files");
	EXPECT_EQ(line(lines, listed + 1),
		  summary(3, 3 * big.size(), 0, 0, 0, 0, 4, 4 * v1().size()));
	EXPECT_EQ(support::entries(shop).size(), 7u);
}

INSTANTIATE_TEST_SUITE_P(, TreeSignals, testing::ValuesIn(signal_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

struct SecondCase {
	const char *name;
	unsigned jobs;        // and as many large files, all in hand
	std::vector<int> sent; // in this order, while they are
};

void PrintTo(const SecondCase &c, std::ostream *os) { *os << c.name; }

const SecondCase second_cases[] = {
	{"SIGINT_alone", 1, {SIGINT}},
	{"SIGINT_then_SIGTERM", 1, {SIGINT, SIGTERM}},
	{"SIGTERM_twice", 1, {SIGTERM, SIGTERM}},
	{"SIGHUP_then_SIGINT_two_in_hand", 2, {SIGHUP, SIGINT}},
};

class TreeSecondSignal : public testing::TestWithParam<SecondCase> {};

std::string signal_name(int signo) { return std::string("SIG") + sigabbrev_np(signo); }

std::string files(unsigned n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The original as a stop must leave it: its bytes, inode, mode and
// modification time, all it carries, and its change time.
struct Kept {
	support::Snapshot snapshot;
	support::Carried carried;
	struct timespec ctime;
};

Kept kept(const std::string &path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0)
		throw std::system_error(errno, std::generic_category(), path);
	return {support::snapshot(path), support::carried(path), st.st_ctim};
}

// Held in the middle of their copies (each thread at its fifth read), the
// files in hand get the signals.  One lets them finish, as ever; a second
// stops each at its next step, the original as it was and nothing left
// beside it, which standard error says at once and each file's line
// after.  The file not begun is listed so, and the run ends by the last
// signal.
TEST_P(TreeSecondSignal, StopsTheFilesInHandAtTheirNextStep)
{
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const SecondCase &c = GetParam();
	const bool stops = c.sent.size() > 1;
	Scratch top;
	const std::string shop = top.file("shop");
	mkdir_p(shop);
	// About 36 MiB each: many reads.
	const auto big_records = fixture::records(300000, 0, 100, 3);
	const Bytes big = fixture::encode(fixture::make(1, 4096, big_records));
	std::vector<std::string> bigs;
	std::vector<Kept> before;
	for (unsigned i = 0; i < c.jobs; i++) {
		bigs.push_back("a" + std::to_string(i + 1) + ".vesk");
		const std::string path = shop + "/" + bigs.back();
		support::write_file(path, big);
		ASSERT_EQ(::setxattr(path.c_str(), "user.shop", "orders", 6, 0), 0) << std::strerror(errno);
		// An old time with nanoseconds: no sum is read before the copy.
		const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
		ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
		before.push_back(kept(path));
	}
	support::write_file(shop + "/z.vesk", v1());

	support::Held tool(support::tree_command({"-v", "-j", std::to_string(c.jobs), "shop"}, top.path()),
			   {"pread64", SYS_pread64, 5}, std::chrono::milliseconds(3000));
	const auto all_held = [&] {
		for (const std::string &name : bigs)
			if (support::temporaries(shop, name).empty())
				return false;
		return tool.threads_held() == int(c.jobs);
	};
	ASSERT_TRUE(tool.reached() && support::wait_until(all_held)) << support::describe(tool.wait());
	for (int signo : c.sent)
		tool.send(signo);
	const bool in_time = all_held();
	const auto r = tool.wait();
	ASSERT_TRUE(in_time) << "a file's copy went on before the signals came";

	const std::string first = signal_name(c.sent.front()), last = signal_name(c.sent.back());
	std::string err = "vesk_upgrade_tree: " + first + ": finishing " + files(c.jobs) +
			  ", then stopping\n";
	if (stops)
		err += "vesk_upgrade_tree: " + last + ": stopping the " + files(c.jobs) + " in hand\n";
	EXPECT_EQ(r.err, err);
	EXPECT_EQ(r.term_signal, c.sent.back()) << support::describe(r);
	auto lines = file_lines(r);
	ASSERT_EQ(lines.size(), c.jobs + 3) << r.out;
	std::sort(lines.begin(), lines.begin() + c.jobs);
	for (unsigned i = 0; i < c.jobs; i++) {
		const std::string path = shop + "/" + bigs[i];
		if (stops) {
			EXPECT_EQ(line(lines, i), "refused shop/" + bigs[i] + ": " + std::strerror(EINTR) +
						    " (stopped while rewriting the records of " + bigs[i] + ")");
			const Kept now = kept(path);
			EXPECT_EQ(now.snapshot, before[i].snapshot);
			EXPECT_EQ(now.carried, before[i].carried);
			EXPECT_EQ(now.ctime.tv_sec, before[i].ctime.tv_sec);
			EXPECT_EQ(now.ctime.tv_nsec, before[i].ctime.tv_nsec);
		} else {
			EXPECT_EQ(line(lines, i), "upgraded shop/" + bigs[i] + ": format 1 to 3, sorted duplicates");
			EXPECT_EQ(support::check_upgraded(path, big_records, fixture::FLAG_DUPS_SORTED), "");
		}
	}
	EXPECT_EQ(line(lines, c.jobs), "skipped shop/z.vesk: not begun, stopped by " + first);
	EXPECT_EQ(line(lines, c.jobs + 1), "not begun, stopped by " + first + ": 1 file");
	EXPECT_EQ(support::read_file(shop + "/z.vesk"), v1());
	const std::uint64_t bytes = c.jobs * big.size();
	EXPECT_EQ(line(lines, c.jobs + 2), stops ? summary(0, 0, 0, 0, c.jobs, bytes, 1, v1().size())
					   : summary(c.jobs, bytes, 0, 0, 0, 0, 1, v1().size()));
	std::vector<std::string> names = bigs;
	names.push_back("z.vesk");
	EXPECT_EQ(support::entries(shop), names);
}

INSTANTIATE_TEST_SUITE_P(, TreeSecondSignal, testing::ValuesIn(second_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// --- Home and locking -------------------------------------------------------------

// Relative paths are taken as vesk_upgrade takes them: against -h, else
// $VESK_HOME, else the current directory.
TEST(TreeHome, RelativePathsAreTakenAgainstItAsTheUpgradeTakesThem)
{
	struct Case {
		std::vector<std::string> args;
		bool env_home;
		int upgraded; // 0 the current directory, 1 $VESK_HOME, 2 -h
	} cases[] = {
		{{"shop"}, false, 0},
		{{"shop"}, true, 1},
		{{"-h", "", "shop"}, true, 2},
	};
	for (Case &c : cases) {
		Scratch dirs[3];
		for (auto &d : dirs) {
			mkdir_p(d.file("shop"));
			support::write_file(d.file("shop/x.vesk"), v1());
		}
		if (c.args[0] == "-h")
			c.args[1] = dirs[2].path();
		c.args.insert(c.args.begin(), "-v");
		auto command = support::tree_command(c.args, dirs[0].path());
		if (c.env_home)
			command.env.push_back("VESK_HOME=" + dirs[1].path());
		const auto r = support::run(command);
		EXPECT_EQ(line(file_lines(r), 0), "upgraded shop/x.vesk: format 1 to 3, sorted duplicates")
			<< support::describe(r);
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(support::read_file(dirs[i].file("shop/x.vesk")) == v1(), i != c.upgraded)
				<< "home " << c.upgraded << ", dir " << i;
	}
}

// -N upgrades a file another process holds locked, as vesk_upgrade -N does.
TEST(TreeLocking, IsTurnedOffByN)
{
	Scratch top;
	mkdir_p(top.file("shop"));
	support::write_file(top.file("shop/x.vesk"), v1());
	const LockHolder lock(top.file("shop/x.vesk"));
	auto r = tree({"-v", "shop"}, top.path());
	EXPECT_EQ(line(file_lines(r), 0), "refused shop/x.vesk: " + lock.detail());
	r = tree({"-v", "-N", "shop"}, top.path());
	EXPECT_EQ(line(file_lines(r), 0), "upgraded shop/x.vesk: format 1 to 3, sorted duplicates");
	EXPECT_EQ(r.exit_code, ALL_DONE);
}

// --- Usage ---------------------------------------------------------------------------

TEST(TreeUsage, HelpAndVersionAreAnswers)
{
	Scratch top;
	auto r = tree({"--help"}, top.path());
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_TRUE(r.out.starts_with("usage: vesk_upgrade_tree [-nNqvV] [-h home] [-j jobs] "));
	for (const char *option : {"-h home", "-j jobs", "-n ", "-N ", "-q ", "-v ", "--json",
				   "--verify", "--sorted=", "--cross-devices",
				   "--drop-hidden-attributes", "--version"})
		EXPECT_NE(r.out.find(option), std::string::npos) << option;
	EXPECT_EQ(r.err, "");
	for (const char *option : {"--version", "-V"}) {
		r = tree({option}, top.path());
		EXPECT_EQ(r.exit_code, 0) << option;
		EXPECT_EQ(r.out, "vesk_upgrade_tree (" VESK_VERSION_STRING ")\n") << option;
	}
}

} // namespace
