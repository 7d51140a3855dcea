// What a check proves: what it reads of each format with each flag, with
// the upgrade's code where the upgrade reads the same; with
// VESK_CHECK_UPGRADE each refusal the upgrade would meet, with the same
// code and detail, through a probe that holds at most a page, is locked
// while it lives and is gone when the call returns; and it reads a file as
// anyone who may read it, leaving the access time of a file the caller
// owns as it was.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "mount.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

// The probe's name and the new file's are the same but for their tags.
std::string without_temporary_names(const std::string &text)
{
	static const std::regex names(R"(\.db\.vesk-(check|upgrade)\.[A-Za-z0-9]{6})");
	return std::regex_replace(text, names, ".db.TEMPORARY");
}

bool of_a_file_made_beside(const vesk::CallArgs &args)
{
	const std::string path = support::path_of_fd(args.fd);
	return path.find(".vesk-upgrade.") != std::string::npos ||
	       path.find(".vesk-check.") != std::string::npos;
}

const std::vector<fixture::Record> unsorted_dups = {{"a", "2"}, {"a", "1"}, {"b", "1"}};

std::vector<std::uint8_t> damaged(std::uint32_t version)
{
	// A byte of the first data page, whose checksum no longer matches.
	auto image = fixture::encode(fixture::make(version, 512, fixture::records(40)));
	image[512 + 30] ^= 1;
	return image;
}

TEST(CheckReads, WhatItsFlagsAskAndAsTheUpgradeWould)
{
	const struct {
		const char *name;
		std::vector<std::uint8_t> image;
		std::uint32_t flags;
		int code;
		int dups;
		bool as_the_upgrade; // which reads the same, and must give the same code
	} cases[] = {
		{"format1_unsorted_sorted_asked", fixture::encode_pages(1, 512, {unsorted_dups}),
		 VESK_UPGRADE_SORTED_DUPS, VESK_DUPS_UNSORTED, VESK_DUPS_UNKNOWN, true},
		{"format1_unsorted", fixture::encode_pages(1, 512, {unsorted_dups}), 0, 0,
		 VESK_DUPS_UNKNOWN, true},
		{"format1_unsorted_all_pages", fixture::encode_pages(1, 512, {unsorted_dups}),
		 VESK_CHECK_PAGES, 0, VESK_DUPS_NOT_SORTED, false},
		{"format2_damaged_page", damaged(2), 0, 0, VESK_DUPS_NOT_SORTED, true},
		{"format2_damaged_page_all_pages", damaged(2), VESK_CHECK_PAGES, VESK_CORRUPT,
		 VESK_DUPS_NOT_SORTED, false},
		{"format3_damaged_page_all_pages", damaged(3), VESK_CHECK_PAGES, VESK_CORRUPT,
		 VESK_DUPS_NOT_SORTED, false},
		{"format2_unsorted_said_so_all_pages", fixture::encode_pages(2, 512, {unsorted_dups}),
		 VESK_CHECK_PAGES, 0, VESK_DUPS_NOT_SORTED, false},
		{"format2_said_sorted_but_not",
		 fixture::edited(fixture::encode_pages(2, 512, {unsorted_dups}),
				 [](std::vector<std::uint8_t> &i) {
					 fixture::poke32(i, 24, fixture::FLAG_DUPS_SORTED);
					 fixture::seal(i);
				 }),
		 VESK_CHECK_PAGES, VESK_DUPS_UNSORTED, VESK_DUPS_SORTED, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		const std::string path = dir.file("db");
		support::write_file(path, c.image);
		Session s(dir.path());
		vesk_file_info info = {};
		EXPECT_EQ(s.check(path, c.flags, &info), c.code) << s.report(c.code);
		EXPECT_EQ(info.dups, c.dups);
		EXPECT_EQ(support::read_file(path), c.image);
		if (c.as_the_upgrade) {
			EXPECT_EQ(s.upgrade(path, c.flags & VESK_UPGRADE_SORTED_DUPS), c.code);
		}
	}
}

struct Foreseen {
	const char *name;
	// Gives the original what makes the upgrade ask for the call; "" or
	// why it cannot here.
	std::string (*setup)(const std::string &path);
	Call call;
	int error;
	bool made_beside = true; // the call fails only on a file made beside the original
};

void PrintTo(const Foreseen &f, std::ostream *os) { *os << f.name; }

std::string nothing(const std::string &) { return ""; }

const Foreseen foreseen[] = {
	{"creating_the_file", nothing, Call::open, EACCES, false},
	{"the_lock", nothing, Call::flock, EWOULDBLOCK, false},
	{"attributes_hidden", nothing, Call::list_xattrs, EOPNOTSUPP, false},
	{"owner",
	 [](const std::string &p) {
		 return std::string(::chown(p.c_str(), 40001, 40002) == 0 ? "" : "chown needs root");
	 },
	 Call::fchown, EPERM},
	{"attribute",
	 [](const std::string &p) {
		 return std::string(::setxattr(p.c_str(), "user.k", "v", 1, 0) == 0 ? "" : "setxattr");
	 },
	 Call::copy_xattrs, EPERM},
	{"access_acl",
	 [](const std::string &p) {
		 acl_t acl = ::acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::---");
		 const int r = acl == nullptr ? -1 : ::acl_set_file(p.c_str(), ACL_TYPE_ACCESS, acl);
		 ::acl_free(acl);
		 return std::string(r == 0 ? "" : "setting an access ACL");
	 },
	 Call::copy_acl, EPERM},
	{"mode",
	 [](const std::string &p) { return std::string(::chmod(p.c_str(), 0640) == 0 ? "" : "chmod"); },
	 Call::fchmod, EPERM},
	{"flag",
	 [](const std::string &p) {
		 support::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
		 int flags = 0;
		 if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
			 return std::string("no flags here");
		 flags |= FS_NODUMP_FL;
		 return std::string(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? "" : "chattr +d");
	 },
	 Call::set_flags, EPERM},
};

class CheckForUpgrade : public testing::TestWithParam<std::tuple<Foreseen, std::uint32_t>> {};

TEST_P(CheckForUpgrade, MeetsWhatTheUpgradeMeets)
{
	const Foreseen &f = std::get<0>(GetParam());
	const std::uint32_t version = std::get<1>(GetParam());
	Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(version, 1024, fixture::records(300)));
	if (std::string why = f.setup(path); !why.empty())
		GTEST_SKIP() << why;
	Session s(dir.path());
	int check, upgrade;
	std::string check_detail, upgrade_detail;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call != f.call)
				return 0;
			if (f.call == Call::open)
				return args.flags & O_CREAT ? f.error : 0;
			if (f.call == Call::flock)
				return support::locks_the_file(args) ? f.error : 0;
			return !f.made_beside || of_a_file_made_beside(args) ? f.error : 0;
		};
		check = s.check(path, VESK_CHECK_UPGRADE);
		check_detail = without_temporary_names(s.report(check));
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		upgrade = s.upgrade(path);
		upgrade_detail = without_temporary_names(s.report(upgrade));
	}
	const int code = f.call == Call::flock ? VESK_LOCKED : f.error;
	EXPECT_EQ(upgrade, code) << upgrade_detail;
	EXPECT_EQ(check, code) << check_detail;
	EXPECT_EQ(check_detail, upgrade_detail);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Refusals, CheckForUpgrade,
			 testing::Combine(testing::ValuesIn(foreseen), testing::Values(1u, 2u)),
			 [](const auto &param_info) {
				 return std::string(std::get<0>(param_info.param).name) + "_format" +
					std::to_string(std::get<1>(param_info.param));
			 });

// What the check asks on its own account, to judge the space without
// taking it, fails it with the system's code and says what it was doing:
// sharing the first page with the probe (where the upgrade, sharing all of
// them, fails alike) or reading the free space.
TEST(CheckForUpgrade, FailsWhereItsOwnLookFails)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const struct {
		const char *name;
		std::uint32_t version;
		Call call;
		std::string detail;
		bool upgrade_asks;
	} cases[] = {
		{"clone", 2, Call::clone, "sharing the data pages of db with the new file", true},
		{"free_space", 1, Call::fstatvfs, "looking at the free space of " + dir.path(), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const auto image =
			support::write_db(path, fixture::make(c.version, 1024, fixture::records(300)));
		Session s(dir.path());
		int check, upgrade;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) { return args.call == c.call ? EIO : 0; };
			check = s.check(path, VESK_CHECK_UPGRADE);
			EXPECT_TRUE(s.report(check).ends_with("(" + c.detail + ")\n")) << s.report(check);
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
			upgrade = s.upgrade(path);
		}
		EXPECT_EQ(check, EIO);
		if (c.upgrade_asks) {
			EXPECT_EQ(upgrade, EIO) << s.report(upgrade);
			EXPECT_EQ(support::read_file(path), image);
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// What is made beside the original while a run lives: locked, so that no
// other run takes it for a leftover; and a probe holds at most a page.
struct Beside {
	int locked = 0;	       // files made beside found locked by their maker
	off_t probe_size = -1; // just before the probe's removal
};

Beside look_beside(Session &s, const std::string &path, bool check)
{
	Beside seen;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		const std::string beside = args.path == nullptr ? "" : args.path;
		const bool at_probe_removal = args.call == Call::unlink && beside.find(".vesk-check.") != std::string::npos;
		const bool at_new_file_flush = args.call == Call::fsync && of_a_file_made_beside(args);
		if (!at_probe_removal && !at_new_file_flush)
			return 0;
		const std::string name = at_probe_removal ? path.substr(0, path.rfind('/') + 1) + beside
							  : support::path_of_fd(args.fd);
		support::Fd other(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
		seen.locked += other && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
		if (at_probe_removal)
			seen.probe_size = support::stat_of(name).st_size;
		return 0;
	};
	EXPECT_EQ(check ? s.check(path, VESK_CHECK_UPGRADE) : s.upgrade(path), 0) << s.report(0);
	return seen;
}

TEST(MadeBeside, IsLockedAndAProbeHoldsNoData)
{
	for (std::uint32_t version : {1u, 2u}) {
		SCOPED_TRACE(testing::Message() << "format " << version);
		Scratch dir;
		const std::string path = dir.file("db");
		support::write_db(path, fixture::make(version, 1024, fixture::records(3000)));
		Session s(dir.path());
		const Beside probe = look_beside(s, path, true);
		EXPECT_EQ(probe.locked, 1);
		EXPECT_EQ(probe.probe_size, 0) << "the space is judged, never taken";
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		const Beside upgrade = look_beside(s, path, false);
		EXPECT_EQ(upgrade.locked, 1);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// Where the file system clones, the probe clones the first page alone:
// the block that holds it, of a page smaller than a block or of one as large.
TEST(MadeBeside, ProbeClonesOnePage)
{
	support::Mount disk(support::Image{"xfs", 300, {"-q", "-m", "reflink=1"}});
	if (!disk.unavailable().empty())
		GTEST_SKIP() << disk.unavailable();
	for (std::uint32_t page_size : {1024u, 4096u}) {
		SCOPED_TRACE(page_size);
		const std::string path = disk.file("db");
		support::write_db(path, fixture::make(2, page_size, fixture::records(60000)));
		ASSERT_GT(support::stat_of(path).st_size, 1 << 20);
		ASSERT_EQ(support::stat_of(path).st_blksize, 4096);
		Session s(disk.path());
		const Beside probe = look_beside(s, path, true);
		EXPECT_EQ(probe.locked, 1);
		EXPECT_GT(probe.probe_size, 0) << "no clone was made";
		EXPECT_LE(probe.probe_size, support::stat_of(path).st_blksize);
		EXPECT_EQ(support::entries(disk.path()), std::vector<std::string>{"db"});
		ASSERT_EQ(::unlink(path.c_str()), 0);
	}
}

// A probe moved from its name (whoever may write the directory may move
// it) as it is made, or before it is removed, is no longer the check's: the
// check fails saying so, gives it nothing more, and removes nothing else,
// not a file put at its name.  One that another run removed as a leftover
// the instant it was made is gone altogether: another name is drawn.
TEST(ProbeName, MovedFromItIsSaidAndNothingElseRemoved)
{
	const struct {
		const char *what;
		Call at; // the probe is moved just before this call on it
		bool planted = false; // and another file put at its name
		bool removed = false; // removed instead, as another run's leftover
	} cases[] = {
		{"moved as it is made", Call::flock},
		{"moved as it is made, another file put at its name", Call::flock, true},
		{"moved before it is removed", Call::fchmod},
		{"moved before it is removed, another file put at its name", Call::fchmod, true},
		{"removed by another run as it is made", Call::flock, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, fixture::make(1, 512, fixture::records(300)));
		// Unlike the probe's own, so that the check gives it the mode.
		ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
		const support::Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
		Session s(dir.path());
		std::string probe;
		int code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				const std::string name = support::path_of_fd(args.fd);
				if (!probe.empty() || args.call != c.at || name.find(".vesk-check.") == std::string::npos)
					return 0;
				probe = name.substr(name.rfind('/') + 1);
				if (c.removed) {
					EXPECT_EQ(::unlink(name.c_str()), 0);
					return 0;
				}
				EXPECT_EQ(::rename(name.c_str(), dir.file("away").c_str()), 0);
				if (c.planted) {
					support::write_file(dir.file("theirs"), theirs);
					EXPECT_EQ(::rename(dir.file("theirs").c_str(), name.c_str()), 0);
				}
				return 0;
			};
			code = s.check(path, VESK_CHECK_UPGRADE);
		}
		ASSERT_FALSE(probe.empty()) << "the probe was not met";
		EXPECT_EQ(support::read_file(path), image);
		if (c.removed) {
			EXPECT_EQ(code, 0) << s.report(code);
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
			continue;
		}
		EXPECT_EQ(code, EEXIST) << s.report(code);
		const char *detail = vesk_db_detail(s.db());
		EXPECT_EQ(std::string(detail != nullptr ? detail : "(none)"),
			  std::string(c.at == Call::flock ? "" : "and ") + "the probe " + probe +
				  " is not ours any more: its name no longer holds the file made there");
		std::vector<std::string> want = {"away", "db"};
		if (c.planted)
			want.insert(want.begin(), probe);
		EXPECT_EQ(dir.entries(), want);
		if (c.planted) {
			EXPECT_EQ(support::read_file(dir.file(probe)), theirs);
		}
		// Found moved as it was made, it was given nothing.
		if (c.at == Call::flock) {
			const struct stat away = support::stat_of(dir.file("away"));
			EXPECT_EQ(away.st_size, 0);
			EXPECT_EQ(away.st_mode & 07777, 0600u);
		}
	}
}

// Only a file's owner may open it without moving its access time; anyone
// else who may read it is read all the same.
TEST(CheckAccessTime, OfTheOwnersFileIsKeptAndANonOwnerStillReads)
{
	Scratch dir;
	ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(300)));
	ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
	// Times old enough that a read moves the access time.
	const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
	for (uid_t owner : {support::USER_A, support::USER_B}) {
		SCOPED_TRACE(owner == support::USER_A ? "the caller's file" : "another user's file");
		if (::geteuid() == 0) {
			ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
		}
		ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
		std::string why;
		const int code = support::with_db_as(
			{support::USER_A, support::GROUP_A, {}},
			[&](vesk_db *db) { return vesk_db_check(db, path.c_str(), VESK_CHECK_PAGES, nullptr); },
			why);
		if (!why.empty())
			GTEST_SKIP() << why;
		EXPECT_EQ(code, 0) << std::strerror(code);
		if (owner == support::USER_A) {
			EXPECT_EQ(support::stat_of(path).st_atim.tv_sec, old[0].tv_sec);
		}
	}
}

} // namespace
