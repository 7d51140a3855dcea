// How the new file takes the original's place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using vesk::Call;
using support::Session;
using support::Scratch;

// While it is written, the new file sits beside the original under its own
// name, readable by its owner only.
TEST(Replacement, TemporaryFileIsPrivateAndBesideTheOriginal)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	ASSERT_EQ(chmod(path.c_str(), 0644), 0);
	Session s(dir.path());
	std::vector<std::string> seen;
	mode_t mode = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::pwrite && seen.empty()) {
			seen = dir.entries();
			if (seen.size() == 2)
				mode = support::stat_of(dir.file(seen[0])).st_mode & 07777;
		}
		return 0;
	};
	ASSERT_EQ(s.upgrade(path), 0);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.db\.vesk-upgrade\.[A-Za-z0-9]{6})")))
		<< seen[0];
	EXPECT_EQ(seen[1], "db");
	EXPECT_EQ(mode, 0600u);
	EXPECT_EQ(support::stat_of(path).st_mode & 07777, 0644u);
}

// A name already taken (by a crashed run, say) is passed over, and what
// holds it is left alone: the name is drawn anew for the next try.
TEST(Replacement, TakenTemporaryNamesAreSkipped)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(10)));
	const std::string planted = dir.file(".db.vesk-upgrade.AAAAAA");
	const support::Bytes theirs = {'m', 'i', 'n', 'e'};
	support::write_file(planted, theirs);
	Session s(dir.path());
	support::TestIo io;
	// Each draw its own byte: the first name is AAAAAA, the second BBBBBB.
	std::uint8_t draw = 0;
	io.random_bytes = [&](void *buf, std::size_t len) { std::memset(buf, draw++, len); };
	std::vector<std::string> made;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::open && (args.flags & O_CREAT))
			made.push_back(args.path);
		return 0;
	};
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(made, (std::vector<std::string>{".db.vesk-upgrade.AAAAAA", ".db.vesk-upgrade.BBBBBB"}));
	EXPECT_EQ(support::read_file(planted), theirs);
	EXPECT_EQ(support::decoded(path).version, 3u);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{".db.vesk-upgrade.AAAAAA", "db"}));
}

// The new file's name is one of its own, locked and still its own once
// locked, or the upgrade fails having left nothing: where every name is
// taken, where the name is too long even in its short form, where the lock
// fails.  A file system without locks leaves the new file unlocked; a name
// taken for a leftover meanwhile, or by another file, is passed over.  One
// moved from its name is not ours any more: the upgrade fails saying so,
// and removes nothing, not a file put at the name.
struct Naming {
	const char *name;
	std::function<int(const vesk::CallArgs &, int &creates)> hook;
	int code;
	const char *detail; // a pattern, where the upgrade fails
	int creates;	    // names tried
	bool foreign_left = false; // the first name holds another's file
	bool moved_away = false;   // the new file, moved to "away" as it was made
};

void PrintTo(const Naming &n, std::ostream *os) { *os << n.name; }

bool locks_the_new_file(const vesk::CallArgs &args)
{
	return args.call == Call::flock && !support::locks_the_file(args);
}

const std::string NEW_FILE = R"(\.db\.vesk-upgrade\.[A-Za-z0-9]{6})";

const Naming namings[] = {
	{"every_name_taken",
	 [](const vesk::CallArgs &args, int &creates) {
		 return (args.flags & O_CREAT) && ++creates ? EEXIST : 0;
	 },
	 EEXIST, "creating the new file in {dir}", 100},
	{"too_long_in_both_forms",
	 [](const vesk::CallArgs &args, int &creates) {
		 return (args.flags & O_CREAT) && ++creates ? ENAMETOOLONG : 0;
	 },
	 ENAMETOOLONG, "creating the new file in {dir}", 2},
	{"file_system_without_locks",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 return locks_the_new_file(args) ? EOPNOTSUPP : 0;
	 },
	 0, "", 1},
	{"lock_that_fails",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 return locks_the_new_file(args) ? EIO : 0;
	 },
	 EIO, "locking the new file {new}", 1},
	// Another run took it for a leftover: it holds the lock.
	{"taken_for_a_leftover_meanwhile",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 return locks_the_new_file(args) && creates == 1 ? EWOULDBLOCK : 0;
	 },
	 0, "", 2},
	// ... and removed it,
	{"removed_as_a_leftover_meanwhile",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 if (locks_the_new_file(args) && creates == 1) {
			 EXPECT_EQ(::unlink(support::path_of_fd(args.fd).c_str()), 0);
		 }
		 return 0;
	 },
	 0, "", 2},
	// ... and another file took the name.
	{"name_taken_by_another_file_meanwhile",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 if (locks_the_new_file(args) && creates == 1) {
			 const std::string name = support::path_of_fd(args.fd);
			 const std::string foreign = name.substr(0, name.rfind('/')) + "/foreign";
			 EXPECT_EQ(std::rename(foreign.c_str(), name.c_str()), 0);
		 }
		 return 0;
	 },
	 0, "", 2, true},
	{"moved_away_meanwhile",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 if (locks_the_new_file(args) && creates == 1) {
			 const std::string name = support::path_of_fd(args.fd);
			 const std::string away = name.substr(0, name.rfind('/')) + "/away";
			 EXPECT_EQ(std::rename(name.c_str(), away.c_str()), 0);
		 }
		 return 0;
	 },
	 EEXIST, "the new file {new} is not ours any more: its name no longer holds the file made there",
	 1, false, true},
	{"moved_away_and_another_file_put_at_its_name",
	 [](const vesk::CallArgs &args, int &creates) {
		 creates += (args.flags & O_CREAT) != 0;
		 if (locks_the_new_file(args) && creates == 1) {
			 const std::string name = support::path_of_fd(args.fd);
			 const std::string dir = name.substr(0, name.rfind('/'));
			 EXPECT_EQ(std::rename(name.c_str(), (dir + "/away").c_str()), 0);
			 EXPECT_EQ(std::rename((dir + "/foreign").c_str(), name.c_str()), 0);
		 }
		 return 0;
	 },
	 EEXIST, "the new file {new} is not ours any more: its name no longer holds the file made there",
	 1, true, true},
};

class TemporaryName : public testing::TestWithParam<Naming> {};

TEST_P(TemporaryName, IsOurOwnOrTheUpgradeFailsLeavingNothing)
{
	const Naming &n = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(100);
	const auto image = support::write_db(path, fixture::make(1, 512, recs));
	const support::Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
	support::write_file(dir.file("foreign"), theirs);
	Session s(dir.path());
	int creates = 0, code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) { return n.hook(args, creates); };
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, n.code) << s.report(code);
	EXPECT_EQ(creates, n.creates);
	auto names = dir.entries();
	if (n.moved_away) {
		// As the upgrade found it: never given anything.
		const struct stat away = support::stat_of(dir.file("away"));
		EXPECT_EQ(away.st_size, 0);
		EXPECT_EQ(away.st_mode & 07777, 0600u);
		std::erase(names, "away");
	}
	if (n.foreign_left) {
		ASSERT_EQ(names.size(), 2u);
		EXPECT_TRUE(std::regex_match(names[0], std::regex(NEW_FILE))) << names[0];
		EXPECT_EQ(support::read_file(dir.file(names[0])), theirs);
		names.erase(names.begin());
	} else {
		EXPECT_TRUE(std::find(names.begin(), names.end(), "foreign") != names.end());
		std::erase(names, "foreign");
	}
	EXPECT_EQ(names, std::vector<std::string>{"db"});
	if (n.code == 0) {
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		return;
	}
	EXPECT_EQ(support::read_file(path), image);
	std::string detail = n.detail;
	for (const auto &[from, to] : {std::pair<std::string, std::string>{"{dir}", dir.path()},
				       {"{new}", NEW_FILE}})
		if (const auto at = detail.find(from); at != std::string::npos)
			detail.replace(at, from.size(), to);
	const char *said = vesk_db_detail(s.db());
	ASSERT_NE(said, nullptr);
	EXPECT_TRUE(std::regex_match(said, std::regex(detail))) << said << " is not " << detail;
}

INSTANTIATE_TEST_SUITE_P(Cases, TemporaryName, testing::ValuesIn(namings),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The new file moved away from its name while it is written, and another
// file put there or none: nothing at the name takes the original's place
// or is removed; the upgrade fails saying so, and the original stays.
TEST(Swap, OfANewFileMovedFromItsNameIsRefused)
{
	for (const bool planted : {true, false}) {
		SCOPED_TRACE(planted ? "another file put at its name" : "nothing at its name");
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, fixture::make(1, 512, fixture::records(100)));
		const support::Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
		support::write_file(dir.file("theirs"), theirs);
		Session s(dir.path());
		std::string made;
		int code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				const std::string name = support::path_of_fd(args.fd);
				if (!made.empty() || args.call != Call::pwrite ||
				    name.find(".vesk-upgrade.") == std::string::npos)
					return 0;
				made = name.substr(name.rfind('/') + 1);
				EXPECT_EQ(std::rename(name.c_str(), dir.file("away").c_str()), 0);
				if (planted) {
					EXPECT_EQ(std::rename(dir.file("theirs").c_str(), name.c_str()), 0);
				}
				return 0;
			};
			code = s.upgrade(path);
		}
		ASSERT_FALSE(made.empty());
		EXPECT_EQ(code, EEXIST) << s.report(code);
		const char *detail = vesk_db_detail(s.db());
		EXPECT_EQ(std::string(detail != nullptr ? detail : "(none)"),
			  "the new file " + made + " is not ours any more: its name no longer holds the file made there");
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(support::read_file(dir.file(planted ? made : "theirs")), theirs);
		// What it reserved and wrote is given back, wherever it went.
		const struct stat away = support::stat_of(dir.file("away"));
		EXPECT_EQ(away.st_size, 0);
		EXPECT_EQ(away.st_blocks, 0);
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{planted ? made : "away", planted ? "away" : "db",
								   planted ? "db" : "theirs"}));
	}
}

// A failed upgrade's new file gives back its room even where the run cannot
// take it away whole: a link another made of it keeps a name, not the blocks.
TEST(Discard, ANewFileLinkedElsewhereIsEmptied)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(1, 512, fixture::records(2000)));
	Session s(dir.path());
	bool linked = false;
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			const std::string name = support::path_of_fd(args.fd);
			if (linked || args.call != Call::pwrite ||
			    name.find(".vesk-upgrade.") == std::string::npos)
				return 0;
			linked = true;
			EXPECT_EQ(::link(name.c_str(), dir.file("linked").c_str()), 0);
			return EIO;
		};
		code = s.upgrade(path);
	}
	ASSERT_TRUE(linked);
	EXPECT_EQ(code, EIO) << s.report(code);
	EXPECT_EQ(support::read_file(path), image);
	const struct stat left = support::stat_of(dir.file("linked"));
	EXPECT_EQ(left.st_size, 0);
	EXPECT_EQ(left.st_blocks, 0);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db", "linked"}));
}

// A writer that takes no lock and writes in the last instant before the
// swap, after the last look at the original: the exchange shows the change,
// and the original with it is put back in its place.
TEST(Swap, WriteJustBeforeItIsKept)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	// An old time, which any write changes, however coarse the clock.
	support::set_mtime(path, 1000000000);
	Session s(dir.path());
	support::TestIo io;
	// The writer, in this very process, would wait on its lease.
	io.leases = false;
	bool wrote = false;
	io.hook = [&](const vesk::CallArgs &args) {
		if ((args.call == Call::exchange || args.call == Call::rename) && !wrote) {
			wrote = true;
			support::Fd writer(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
			EXPECT_EQ(::pwrite(writer.get(), "zz", 2, 300), 2);
		}
		return 0;
	};
	EXPECT_EQ(s.upgrade(path), VESK_CHANGED);
	ASSERT_TRUE(wrote);
	const auto now = support::read_file(path);
	EXPECT_EQ(fixture::peek32(now, 4), 1u);
	EXPECT_EQ(support::text_at(now, 300, 2), "zz");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// Whatever lands on the original in the instant between the last look at
// it and the exchange shows in what the exchange brings out, and is put
// back: a file renamed over it (as an editor saves), a write, a change of
// mode, owner, attribute, ACL or flag.
struct Change {
	const char *name;
	// Makes the change to the file at path; "" or why it cannot here.
	std::string (*make)(const std::string &path);
	const char *detail;
};

void PrintTo(const Change &c, std::ostream *os) { *os << c.name; }

const Change changes[] = {
	{"renamed_over",
	 [](const std::string &p) {
		 support::write_file(p + ".new", support::Bytes{'n', 'e', 'w'});
		 return std::string(std::rename((p + ".new").c_str(), p.c_str()) == 0 ? "" : "rename");
	 },
	 "another file took the name db during the upgrade"},
	{"written",
	 [](const std::string &p) {
		 support::Fd w(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
		 return std::string(::pwrite(w.get(), "zz", 2, 300) == 2 ? "" : "pwrite");
	 },
	 "db was written to during the upgrade"},
	{"mode",
	 [](const std::string &p) { return std::string(::chmod(p.c_str(), 0600) == 0 ? "" : "chmod"); },
	 "db's owner, group or mode changed during the upgrade"},
	{"owner",
	 [](const std::string &p) {
		 // Another owner than the one it has (which a chown to itself keeps).
		 const uid_t other = ::geteuid() == 40001 ? 40002 : 40001;
		 return std::string(::chown(p.c_str(), other, -1) == 0 ? "" : "chown needs root");
	 },
	 "db's owner, group or mode changed during the upgrade"},
	{"group",
	 [](const std::string &p) {
		 const gid_t other = support::stat_of(p).st_gid == 40001 ? 40002 : 40001;
		 return std::string(::chown(p.c_str(), -1, other) == 0 ? "" : "chgrp needs root");
	 },
	 "db's owner, group or mode changed during the upgrade"},
	{"attribute",
	 [](const std::string &p) {
		 return std::string(::setxattr(p.c_str(), "user.k", "v", 1, 0) == 0 ? "" : "setxattr");
	 },
	 "db's extended attributes, ACL or flags changed during the upgrade"},
	// An ACL whose mask keeps the group bits as they are.
	{"acl",
	 [](const std::string &p) {
		 return std::string(::setxattr(p.c_str(), "system.posix_acl_access",
					       support::EXTENDED_ACL, sizeof support::EXTENDED_ACL, 0) == 0
					    ? ""
					    : "setting an access ACL");
	 },
	 "db's extended attributes, ACL or flags changed during the upgrade"},
	{"flag",
	 [](const std::string &p) {
		 support::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
		 int flags = 0;
		 if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
			 return std::string("no flags here");
		 flags |= FS_NODUMP_FL;
		 return std::string(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? "" : "chattr +d");
	 },
	 "db's extended attributes, ACL or flags changed during the upgrade"},
};

class InTheInstantBeforeTheSwap : public testing::TestWithParam<Change> {};

TEST_P(InTheInstantBeforeTheSwap, ChangesAreKept)
{
	const Change &change = GetParam();
	{
		Scratch dir;
		const std::string path = dir.file("db");
		support::write_db(path, fixture::make(1, 512, fixture::records(100)));
		ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
		support::set_mtime(path, 1000000000);
		Session s(dir.path());
		std::string why = "no exchange was made";
		support::Carried changed;
		support::Bytes bytes;
		int code;
		{
			support::TestIo io;
			// A writer in this very process would wait on its lease.
			io.leases = false;
			bool done = false;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::exchange && !done) {
					done = true;
					why = change.make(path);
					changed = support::carried(path);
					bytes = support::read_file(path);
				}
				return 0;
			};
			code = s.upgrade(path);
		}
		if (!why.empty())
			GTEST_SKIP() << why;
		EXPECT_EQ(code, VESK_CHANGED);
		EXPECT_NE(s.report(code).find(std::string(change.detail) + "; it is back in its place"),
			  std::string::npos)
			<< s.report(code);
		EXPECT_EQ(support::read_file(path), bytes);
		EXPECT_EQ(support::carried(path), changed);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

INSTANTIATE_TEST_SUITE_P(Swap, InTheInstantBeforeTheSwap, testing::ValuesIn(changes),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// An original that cannot be replaced is refused before anything is made
// for it, and the refusal names the flag.
TEST(Unreplaceable, ImmutableOrAppendOnlyIsRefusedAtOnce)
{
	const std::pair<int, const char *> flags[] = {{FS_IMMUTABLE_FL, "immutable"},
						      {FS_APPEND_FL, "append-only"}};
	for (const auto &[flag, word] : flags) {
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, fixture::make(1, 512, fixture::records(10)));
		support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
		int set = flag;
		if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &set) != 0)
			GTEST_SKIP() << "marking a file " << word << ": " << std::strerror(errno);
		Session s(dir.path());
		int made = 0;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				made += args.call == Call::open && (args.flags & O_CREAT) != 0;
				return 0;
			};
			EXPECT_EQ(s.upgrade(path), EPERM) << word;
		}
		EXPECT_EQ(made, 0) << word;
		EXPECT_NE(s.report(EPERM).find(word), std::string::npos) << s.report(EPERM);
		int none = 0;
		ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &none), 0);
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

} // namespace
