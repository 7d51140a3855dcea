// The lock, and a name that changes under an upgrade.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "files.h"
#include "fd.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using vesk::Call;
using support::Session;
using support::Scratch;

std::vector<std::uint8_t> v1(std::size_t n, std::uint32_t seed = 1)
{
	return fixture::encode(fixture::make(1, 512, fixture::records(n, 0, 16, seed)));
}

// An flock through a descriptor of our own, as another process would hold.
struct HeldLock {
	int fd;
	explicit HeldLock(const std::string &path) : fd(open(path.c_str(), O_RDONLY))
	{
		EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	}
	~HeldLock() { close(fd); }
};

struct Locking : testing::Test {
	Scratch dir;
	std::string path = dir.file("db");
};

TEST_F(Locking, LockedFileIsLeftWhateverItHolds)
{
	for (const auto &image : {v1(30), std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}}) {
		support::write_file(path, image);
		HeldLock held(path);
		Session s(dir.path());
		EXPECT_EQ(s.upgrade(path), VESK_LOCKED);
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

TEST_F(Locking, SwitchedOffIgnoresTheLock)
{
	support::write_file(path, v1(30));
	HeldLock held(path);
	Session s(dir.path(), false);
	EXPECT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(support::decoded(path).version, 3u);
}

// Another upgrade replaced the file between our open and our lock: the
// upgrade starts over and works on the file now there, whether the name is
// a path or a name in a directory given by its descriptor.
TEST_F(Locking, ReplacedFileIsTakenAfresh)
{
	for (const bool at : {false, true}) {
		SCOPED_TRACE(at ? "a name in a directory" : "a path");
		support::write_file(path, v1(30, 1));
		const auto newer = fixture::make(1, 512, fixture::records(20, 0, 16, 2));
		support::write_db(dir.file("other"), newer);
		Session s(dir.path());
		support::Fd dirfd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
		int locks = 0, code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				if (support::locks_the_file(args) && locks++ == 0)
					std::rename(dir.file("other").c_str(), path.c_str());
				return 0;
			};
			code = at ? vesk_db_upgrade_at(s.db(), dirfd.get(), "db", 0) : s.upgrade(path);
		}
		EXPECT_EQ(code, 0) << s.report(code);
		EXPECT_EQ(locks, 2);
		EXPECT_EQ(fixture::flatten(support::decoded(path)), fixture::flatten(newer));
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// The real calls, but the original, opened, shows another device than its
// name does: each look finds another file than the one opened.
class OpenedElsewhere final : public vesk::IoWrapper {
public:
	explicit OpenedElsewhere(const std::string &path)
		: IoWrapper(vesk::posix_io()), ino_(support::stat_of(path).st_ino),
		  previous_(vesk::set_io(this))
	{
	}
	~OpenedElsewhere() override { vesk::set_io(previous_); }

	int opens = 0; // of the file itself, not of a path to it
	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override
	{
		opens += std::string(path) == "db" && (flags & O_PATH) == 0;
		return IoWrapper::open(dirfd, path, flags, mode, resolve, fd);
	}
	int fstat(int fd, struct stat &st) override
	{
		const int code = IoWrapper::fstat(fd, st);
		if (code == 0 && st.st_ino == ino_)
			st.st_dev ^= 1;
		return code;
	}

private:
	ino_t ino_;
	vesk::Io *previous_;
};

// A name that never holds still is given up on rather than followed for
// good, whether the lock is taken or not, after the tries it says.
TEST_F(Locking, NameThatNeverHoldsStillIsGivenUp)
{
	const auto image = v1(30);
	support::write_file(path, image);
	for (const bool locking : {true, false}) {
		SCOPED_TRACE(locking ? "locking" : "no locking");
		Session s(dir.path(), locking);
		int code, opens;
		{
			OpenedElsewhere io(path);
			code = s.upgrade(path);
			opens = io.opens;
		}
		EXPECT_EQ(code, VESK_LOCKED);
		EXPECT_EQ(opens, 100);
		ASSERT_NE(vesk_db_detail(s.db()), nullptr);
		EXPECT_EQ(std::string(vesk_db_detail(s.db())),
			  path + " was replaced 100 times while it was opened");
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

TEST_F(Locking, RemovedFileIsMissingOnTheSecondPass)
{
	support::write_file(path, v1(30));
	Session s(dir.path());
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::flock)
			std::remove(path.c_str());
		return 0;
	};
	EXPECT_EQ(s.upgrade(path), ENOENT);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// What was a file when looked at may be something else when opened.
TEST_F(Locking, TypeIsCheckedAgainOnceOpen)
{
	struct Swap {
		const char *name;
		int (*make)(const char *);
		int code;
	};
	const Swap swaps[] = {
		{"fifo", [](const char *p) { return mkfifo(p, 0644); }, VESK_NOT_DATABASE},
		{"directory", [](const char *p) { return mkdir(p, 0755); }, EISDIR},
	};
	for (const Swap &swap : swaps) {
		support::write_file(path, v1(10));
		Session s(dir.path());
		support::TestIo io;
		bool swapped = false;
		io.hook = [&](const vesk::CallArgs &args) {
			// Once the walk has found a regular file, as the file is opened.
			if (args.call == Call::open && !swapped && !(args.flags & (O_PATH | O_DIRECTORY))) {
				swapped = true;
				std::remove(path.c_str());
				EXPECT_EQ(swap.make(path.c_str()), 0);
			}
			return 0;
		};
		EXPECT_EQ(s.upgrade(path), swap.code) << swap.name;
		EXPECT_TRUE(swapped) << swap.name;
		std::remove(path.c_str());
	}
}

// Once locked, the name is checked again both as the caller gave it and as
// the directory's own entry, and the upgrade starts over when either leads
// elsewhere: here the entry becomes a link to the locked file (which the new
// file would otherwise replace), or the caller's link is repointed at
// another file while the locked one stays where it was.
TEST_F(Locking, NameThatLeadsElsewhereOnceLockedIsFollowedAfresh)
{
	struct Change {
		const char *name;
		bool through_link; // the caller names a link to db
		void (*change)(const Scratch &);
		const char *upgraded;
		const char *kept; // left byte for byte, when there is one
	};
	const Change changes[] = {
		{"entry became a link to the locked file", false,
		 [](const Scratch &d) {
			 EXPECT_EQ(std::rename(d.file("db").c_str(), d.file("other").c_str()), 0);
			 EXPECT_EQ(symlink("other", d.file("db").c_str()), 0);
		 },
		 "other", nullptr},
		{"link repointed at another file", true,
		 [](const Scratch &d) {
			 EXPECT_EQ(symlink("other", d.file("next").c_str()), 0);
			 EXPECT_EQ(std::rename(d.file("next").c_str(), d.file("link").c_str()), 0);
		 },
		 "other", "db"},
	};
	for (const Change &change : changes) {
		Scratch d;
		const auto image = v1(30, 1);
		support::write_file(d.file("db"), image);
		ASSERT_EQ(symlink("db", d.file("link").c_str()), 0);
		if (change.kept != nullptr)
			support::write_file(d.file("other"), v1(20, 2));
		const std::string name = change.through_link ? d.file("link") : d.file("db");
		Session s(d.path());
		int locks = 0;
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (support::locks_the_file(args) && locks++ == 0)
				change.change(d);
			return 0;
		};
		EXPECT_EQ(s.upgrade(name), 0) << change.name;
		EXPECT_EQ(locks, 2) << change.name;
		EXPECT_EQ(support::decoded(d.file(change.upgraded)).version, 3u) << change.name;
		if (change.kept != nullptr) {
			EXPECT_EQ(support::read_file(d.file(change.kept)), image) << change.name;
		}
		struct stat st;
		ASSERT_EQ(lstat(name.c_str(), &st), 0) << change.name;
		EXPECT_TRUE(S_ISLNK(st.st_mode)) << change.name;
	}
}

// A directory on the way to the file is a link that is pointed elsewhere,
// at another directory with a file of the same name.  Before the lock has
// been checked, the name is followed afresh and leads to the other file, a
// format 3 one that is left as it is; after that, the file that was locked
// is upgraded in its own directory.  Nothing is made or replaced in the
// other directory either way.
TEST_F(Locking, DirectoryRepointedUnderTheUpgradeIsNotWrittenTo)
{
	struct Moment {
		const char *name;
		Call op;
		bool upgraded;
		int open_flags = 0; // for Call::open: flags the open has
		int not_flags = 0;  // and flags it has not
	};
	const Moment moments[] = {
		{"name being walked", Call::open, false, O_PATH},
		{"file opened", Call::open, false, O_RDONLY, O_PATH | O_DIRECTORY},
		{"lock taken", Call::flock, false},
		{"first read", Call::pread, true},
	};
	for (const Moment &moment : moments) {
		Scratch root;
		const std::string mine = root.file("mine"), other = root.file("other");
		const std::string link = root.file("link");
		ASSERT_EQ(mkdir(mine.c_str(), 0755), 0);
		ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
		ASSERT_EQ(symlink("mine", link.c_str()), 0);
		const auto original = v1(30, 1);
		support::write_file(mine + "/db", original);
		const auto theirs = support::write_db(
			other + "/db", fixture::make(3, 512, fixture::records(20, 0, 16, 2)));

		Session s(root.path());
		bool moved = false;
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == moment.op && !moved &&
			    (args.flags & moment.open_flags) == moment.open_flags &&
			    (args.flags & moment.not_flags) == 0) {
				moved = true;
				const std::string next = root.file("link.next");
				EXPECT_EQ(symlink("other", next.c_str()), 0);
				EXPECT_EQ(std::rename(next.c_str(), link.c_str()), 0);
			}
			return 0;
		};
		EXPECT_EQ(s.upgrade(link + "/db"), 0) << moment.name;
		EXPECT_TRUE(moved) << moment.name;
		EXPECT_EQ(support::read_file(other + "/db"), theirs) << moment.name;
		EXPECT_EQ(support::entries(other), std::vector<std::string>{"db"}) << moment.name;
		EXPECT_EQ(support::entries(mine), std::vector<std::string>{"db"}) << moment.name;
		if (moment.upgraded)
			EXPECT_EQ(support::decoded(mine + "/db").version, 3u) << moment.name;
		else
			EXPECT_EQ(support::read_file(mine + "/db"), original) << moment.name;
	}
}

// A link swapped in for the file between the walk and the open is not
// followed by the open; the walk that comes next looks at its owner, with
// locking off too, so another user's link never leads to their target.
TEST(SwappedLink, IsCheckedWithLockingOff)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "giving a link to another user needs root";
	Scratch d;
	const auto secret = support::write_db(d.file("secret"), fixture::make(1, 512, {}));
	ASSERT_EQ(chown(d.file("secret").c_str(), 40002, 40002), 0);
	support::write_file(d.file("db"), v1(10));
	Session s(d.path(), false);
	support::TestIo io;
	bool swapped = false;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::open && !swapped && !(args.flags & (O_PATH | O_DIRECTORY))) {
			swapped = true;
			EXPECT_EQ(std::remove(d.file("db").c_str()), 0);
			EXPECT_EQ(symlink("secret", d.file("db").c_str()), 0);
			EXPECT_EQ(lchown(d.file("db").c_str(), 40001, 40001), 0);
		}
		return 0;
	};
	EXPECT_EQ(s.upgrade(d.file("db")), EACCES);
	EXPECT_TRUE(swapped);
	EXPECT_EQ(support::read_file(d.file("secret")), secret);
	EXPECT_EQ(d.entries(), (std::vector<std::string>{"db", "secret"}));
}

// The holder of the lock is named from /proc/locks; where that cannot be
// read, the refusal says nothing more rather than something empty.
TEST_F(Locking, HolderIsNamedWhereKnown)
{
	support::write_file(path, v1(30));
	HeldLock held(path);
	for (const bool known : {true, false}) {
		SCOPED_TRACE(known ? "known" : "unknown");
		Session s(dir.path());
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			return !known && args.call == Call::open && args.path != nullptr &&
					       std::string(args.path) == "/proc/locks"
				       ? EACCES
				       : 0;
		};
		EXPECT_EQ(s.upgrade(path), VESK_LOCKED);
		const char *detail = vesk_db_detail(s.db());
		if (known) {
			ASSERT_NE(detail, nullptr);
			EXPECT_TRUE(std::string(detail).starts_with("locked by process " +
								    std::to_string(::getpid()) + " ("))
				<< detail;
		} else {
			EXPECT_EQ(detail, nullptr) << detail;
		}
	}
}

} // namespace
