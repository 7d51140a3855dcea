// The space a new file needs, reserved ahead of its writes: at least what
// is asked, with room to grow where asked, exactly what is asked where the
// room is short, the free space where the file system reserves nothing, and
// the rest given back at the end.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "fs/io.h"
#include "fs/mount_ways.h"
#include "fs/space.h"
#include "scratch.h"
#include "tool.h"

namespace {

// A file of uid's, in a group of the caller's.
vesk::Owner owner(uid_t uid)
{
	return {uid, ::getegid()};
}

int room_of(int fd, uid_t uid, off_t bytes, bool &room)
{
	vesk::Owner o = owner(uid);
	return vesk::has_room(fd, o, bytes, 0, room);
}

// The real calls, with a file system of `room` bytes or one that refuses.
struct Disk final : vesk::IoWrapper {
	std::vector<std::pair<off_t, off_t>> asked; // offset and length of each fallocate
	int truncations = 0;
	off_t room = off_t(1) << 30;
	// What a reservation past room fails with, and whether it takes what
	// there is first, the size growing with it, as ext4's does.
	int short_code = ENOSPC;
	bool takes_what_there_is = false;
	int refusal = 0;
	// What fstatvfs says is free, in blocks of 512: for all, and for others
	// than root.
	fsblkcnt_t free_blocks = 1 << 20, available_blocks = 1 << 20;
	int statvfs_code = 0, fstat_code = 0; // failures of those looks
	long type = TMPFS_MAGIC;	      // the file system's, as statfs says
	bool no_sys = false;		      // a machine without /sys
	// Where set, what /sys shows of ext4's reserved clusters: a file under
	// this folder, named for the device.
	std::string sys_dir;
	// The quotas the file system keeps, by type and id, or the code every
	// look at them fails with; and how many looks were made.
	std::map<std::pair<int, unsigned>, struct dqblk> quotas;
	int quota_code = 0;
	int quota_calls = 0;

	Disk() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~Disk() override { vesk::set_io(previous_); }

	int allocate(int fd, off_t off, off_t len) override
	{
		asked.push_back({off, len});
		if (refusal != 0)
			return refusal;
		if (off + len <= room)
			return IoWrapper::allocate(fd, off, len);
		if (takes_what_there_is && off < room) {
			EXPECT_EQ(IoWrapper::allocate(fd, off, room - off), 0);
		}
		return short_code;
	}
	int truncate(int fd, off_t len) override
	{
		truncations++;
		return IoWrapper::truncate(fd, len);
	}
	int fstat(int fd, struct stat &st) override
	{
		return fstat_code != 0 ? fstat_code : IoWrapper::fstat(fd, st);
	}
	// A file system whose reservations take nothing beside their blocks
	// unless type says otherwise, whatever the scratch directory lies on.
	int fstatfs(int fd, struct statfs &st) override
	{
		if (int code = IoWrapper::fstatfs(fd, st))
			return code;
		st.f_type = type;
		return 0;
	}
	int readlink(int dirfd, const char *path, char *buf, std::size_t len,
		     std::size_t &done) override
	{
		if (no_sys && std::string_view(path).starts_with("/sys/"))
			return ENOENT;
		if (!sys_dir.empty() && std::string_view(path).starts_with("/sys/dev/block/")) {
			std::string name = std::string("../../devices/") + (path + 15);
			std::replace(name.begin(), name.end(), ':', '_');
			done = std::min(len, name.size());
			std::memcpy(buf, name.data(), done);
			return 0;
		}
		return IoWrapper::readlink(dirfd, path, buf, len, done);
	}
	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override
	{
		const std::string_view p(path);
		if (!sys_dir.empty() && p.starts_with("/sys/fs/ext4/")) {
			const std::string dev(p.substr(13, p.rfind('/') - 13));
			return IoWrapper::open(AT_FDCWD, (sys_dir + "/" + dev).c_str(), flags, mode,
					       resolve, fd);
		}
		return IoWrapper::open(dirfd, path, flags, mode, resolve, fd);
	}
	int quota(int, int kind, unsigned id, struct dqblk &limits) override
	{
		quota_calls++;
		if (quota_code != 0)
			return quota_code;
		const auto it = quotas.find({kind, id});
		limits = it != quotas.end() ? it->second : dqblk{};
		return 0;
	}
	int fstatvfs(int fd, struct statvfs &st) override
	{
		if (statvfs_code != 0)
			return statvfs_code;
		if (int code = IoWrapper::fstatvfs(fd, st))
			return code;
		st.f_frsize = 512;
		st.f_bfree = free_blocks;
		st.f_bavail = available_blocks;
		return 0;
	}

private:
	vesk::Io *previous_;
};

struct Reservation : testing::Test {
	support::Scratch dir;
	support::Fd fd{::open(dir.file("new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
	Disk disk;
	vesk::Space space{fd.get(), owner(::geteuid())};

	off_t size() const
	{
		struct stat st;
		EXPECT_EQ(::fstat(fd.get(), &st), 0);
		return st.st_size;
	}
};

using Asked = std::vector<std::pair<off_t, off_t>>;

// A range that grows the reservation starts at a block's beginning, those
// of 512 bytes here: XFS asks room for every block of a range, the one it
// holds already too.
TEST_F(Reservation, CoversWhatIsAskedAndGrowsAhead)
{
	ASSERT_EQ(space.cover(1000), 0);
	EXPECT_EQ(size(), 1000);
	ASSERT_EQ(space.cover(800), 0); // within what is reserved: no call
	ASSERT_EQ(space.cover(1500, 500), 0);
	EXPECT_EQ(size(), 2000);
	ASSERT_EQ(space.cover(2040), 0); // within its last block: no call
	EXPECT_EQ(disk.asked, (Asked{{0, 1000}, {1024, 976}}));
	ASSERT_EQ(space.trim(1700), 0);
	EXPECT_EQ(size(), 1700);
	ASSERT_EQ(space.trim(1800), 0); // nothing reserved past it
	EXPECT_EQ(disk.truncations, 1);
}

// Room for the data itself is enough, however little is left beyond it,
// whether the disk or the owner's quota (which the kernel holds the owner
// to) has no more; and a reservation that failed having taken part of the
// room leaves no size past the content once it is trimmed.
TEST_F(Reservation, ShortRoomTakesExactlyWhatIsNeeded)
{
	for (const int code : {ENOSPC, EDQUOT}) {
		SCOPED_TRACE(code);
		disk.short_code = code;
		disk.takes_what_there_is = true;
		disk.room = 1200;
		vesk::Space fresh(fd.get(), owner(::geteuid()), 0, true);
		ASSERT_EQ(fresh.cover(1024, 500), 0);
		EXPECT_EQ(fresh.cover(1300), code);
		ASSERT_EQ(fresh.trim(1024), 0);
		EXPECT_EQ(size(), 1024);
		ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
	}
	disk.short_code = ENOSPC;
	disk.takes_what_there_is = false;
	disk.asked.clear();
	disk.room = 1200;
	ASSERT_EQ(space.cover(1000, 500), 0);
	EXPECT_EQ(size(), 1000);
	EXPECT_EQ(disk.asked, (Asked{{0, 1500}, {0, 1000}}));
	EXPECT_EQ(space.cover(1300), ENOSPC);
	EXPECT_EQ(size(), 1000);
}

// Where space cannot be reserved, what is to be written must fit the free
// space (all of it for root, which may take what others may not), and the
// file system is not asked to reserve again.
TEST_F(Reservation, FileSystemThatReservesNothingIsHeldToItsFreeSpace)
{
	for (int refusal : {EOPNOTSUPP, ENOSYS}) {
		SCOPED_TRACE(refusal);
		disk.refusal = refusal;
		disk.asked.clear();
		disk.available_blocks = 8; // 4096 bytes
		disk.free_blocks = 16;	   // 8192 bytes
		vesk::Space fresh(fd.get(), owner(::geteuid()));
		ASSERT_EQ(fresh.cover(1000), 0);
		EXPECT_EQ(size(), 0);
		ASSERT_EQ(fresh.cover(4000, 100), 0);
		EXPECT_EQ(fresh.cover(6000), ::geteuid() == 0 ? 0 : ENOSPC);
		EXPECT_EQ(fresh.cover(9000), ENOSPC);
		ASSERT_EQ(fresh.trim(10), 0);
		EXPECT_EQ(disk.asked.size(), 1u);
		EXPECT_EQ(disk.truncations, 0);
	}
}

// Root's share aside: a normal user may take only what the file system
// leaves to others.
TEST_F(Reservation, NormalUserIsHeldToWhatOthersMayTake)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "the case above is this one for a normal user";
	disk.refusal = EOPNOTSUPP;
	disk.available_blocks = 8; // 4096 bytes
	disk.free_blocks = 16;	   // 8192 bytes
	std::string why;
	const int code = support::as_user({support::USER_A, support::GROUP_A, {}},
					  [&] {
						  return vesk::Space(fd.get(), owner(::geteuid()))
							  .cover(6000);
					  },
					  why);
	if (!why.empty())
		GTEST_SKIP() << why;
	EXPECT_EQ(code, ENOSPC);
	EXPECT_EQ(vesk::Space(fd.get(), owner(::geteuid())).cover(6000), 0);
}

// Root writing another's file is held to that owner's share: the blocks
// kept for root are not the owner's, whoever writes for them.
TEST_F(Reservation, RootIsHeldToTheShareOfTheFilesOwner)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root has a share beyond others'";
	disk.refusal = EOPNOTSUPP;
	disk.available_blocks = 8; // 4096 bytes
	disk.free_blocks = 16;	   // 8192 bytes
	bool room = true;
	ASSERT_EQ(room_of(fd.get(), support::USER_A, 6000, room), 0);
	EXPECT_FALSE(room);
	EXPECT_EQ(vesk::Space(fd.get(), owner(support::USER_A)).cover(6000), ENOSPC);
	ASSERT_EQ(room_of(fd.get(), 0, 6000, room), 0);
	EXPECT_TRUE(room);
	EXPECT_EQ(vesk::Space(fd.get(), owner(0)).cover(6000), 0);
}

// ext4 keeps blocks from every writer, root too, and says how many in
// /sys: where the machine has no /sys, root is held to what others may
// take, all that ext4 keeps from them counted as kept from root as well.
TEST_F(Reservation, Ext4WithoutSysHoldsRootToWhatOthersMayTake)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "for others, what others may take is the rule anyway";
	disk.type = EXT4_SUPER_MAGIC;
	disk.no_sys = true;
	disk.refusal = EOPNOTSUPP;
	disk.available_blocks = 8; // 4096 bytes
	disk.free_blocks = 16;	   // 8192 bytes
	bool room = true;
	ASSERT_EQ(room_of(fd.get(), ::geteuid(), 6000, room), 0);
	EXPECT_FALSE(room);
	ASSERT_EQ(room_of(fd.get(), ::geteuid(), 4096, room), 0);
	EXPECT_TRUE(room);
	disk.type = TMPFS_MAGIC;
	ASSERT_EQ(room_of(fd.get(), ::geteuid(), 6000, room), 0);
	EXPECT_TRUE(room);
}

// What ext4 keeps back is learned once for each file system; a tuning of
// it since still gives the answer it would have given at once, whichever
// way it went, and a file on another file system is given its own.
TEST_F(Reservation, Ext4sKeptBackIsEachFileSystemsAsItIsNow)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "only root's room counts what ext4 keeps back";
	support::Scratch sys("vesk-sys"), other("vesk-test", "/dev/shm");
	support::Fd there{::open(other.file("new").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
	struct stat here_st, there_st;
	ASSERT_EQ(::fstat(fd.get(), &here_st), 0);
	ASSERT_EQ(::fstat(there.get(), &there_st), 0);
	if (here_st.st_dev == there_st.st_dev)
		GTEST_SKIP() << "/dev/shm is on the scratch folder's file system";
	const auto tune = [&](const struct stat &st, unsigned long long blocks) {
		const std::string text = std::to_string(blocks) + "\n";
		support::write_file(sys.file(std::to_string(major(st.st_dev)) + "_" +
					     std::to_string(minor(st.st_dev))),
				    support::Bytes(text.begin(), text.end()));
	};
	disk.type = EXT4_SUPER_MAGIC;
	disk.sys_dir = sys.path();
	disk.refusal = EOPNOTSUPP;
	disk.available_blocks = 0;
	disk.free_blocks = 16; // 8192 bytes
	const auto room_here = [&](off_t bytes) {
		bool room = false;
		EXPECT_EQ(room_of(fd.get(), 0, bytes, room), 0);
		return room;
	};
	// 12 blocks of 512 are left to root beside 4 kept, and 6000 bytes take
	// 12: a tuning either way turns the answer.
	tune(here_st, 4);
	EXPECT_TRUE(room_here(6000));
	tune(here_st, 5);
	EXPECT_FALSE(room_here(6000));
	EXPECT_EQ(vesk::Space(fd.get(), owner(0)).cover(6000), ENOSPC);
	tune(here_st, 4);
	EXPECT_TRUE(room_here(6000));
	EXPECT_EQ(vesk::Space(fd.get(), owner(0)).cover(6000), 0);

	// Far from full here, all but 4 blocks kept there.
	disk.free_blocks = 1 << 20;
	tune(there_st, (1 << 20) - 4);
	EXPECT_TRUE(room_here(6000));
	bool room = true;
	ASSERT_EQ(room_of(there.get(), 0, 6000, room), 0);
	EXPECT_FALSE(room);
	ASSERT_EQ(room_of(there.get(), 0, 2048, room), 0);
	EXPECT_TRUE(room);

	// Far from the edge as learned, a reservation refused for want of room
	// has it looked at again.
	tune(here_st, (1 << 20) - 4);
	disk.refusal = 0;
	disk.room = 0;
	EXPECT_EQ(vesk::Space(fd.get(), owner(0)).cover(6000), ENOSPC);
	EXPECT_FALSE(room_here(6000));
}

// What the file holds already is off the free space: it needs no more
// room for it.
TEST_F(Reservation, WhatTheFileTookIsNotAskedAgain)
{
	const std::vector<std::uint8_t> bytes(16384, 1);
	ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
	ASSERT_EQ(::fsync(fd.get()), 0);
	disk.refusal = EOPNOTSUPP;
	disk.free_blocks = disk.available_blocks = 0;
	EXPECT_EQ(vesk::Space(fd.get(), owner(::geteuid())).cover(8192), 0);
	EXPECT_EQ(vesk::Space(fd.get(), owner(::geteuid())).cover(32768), ENOSPC);
}

// Bad arguments are no refusal of the file system's; and where the free
// space stands for a reservation, a look at it or at the file that fails
// is the failure.
TEST_F(Reservation, OtherFailuresAreTheirCode)
{
	for (int failure : {EIO, EINVAL}) {
		disk.refusal = failure;
		vesk::Space fresh(fd.get(), owner(::geteuid()));
		EXPECT_EQ(fresh.cover(1000), failure);
		EXPECT_EQ(size(), 0);
	}
	disk.refusal = EOPNOTSUPP;
	disk.statvfs_code = EIO;
	EXPECT_EQ(vesk::Space(fd.get(), owner(::geteuid())).cover(1000), EIO);
	bool room = true;
	EXPECT_EQ(room_of(fd.get(), ::geteuid(), 1000, room), EIO);
	disk.statvfs_code = 0;
	disk.fstat_code = EBADF;
	EXPECT_EQ(vesk::Space(fd.get(), owner(::geteuid())).cover(1000), EBADF);
}

// A quota of the owner's: block limits in KiB, what they hold in bytes,
// and the end of their grace (0: none running).
struct dqblk quota_of(std::uint64_t hard, std::uint64_t soft, std::uint64_t held,
		      std::time_t grace_ends = 0)
{
	struct dqblk q = {};
	q.dqb_bhardlimit = hard;
	q.dqb_bsoftlimit = soft;
	q.dqb_curspace = held;
	q.dqb_btime = static_cast<std::uint64_t>(grace_ends);
	return q;
}

// Another's file (root upgrading it, or a check) is held to what the
// owner's quotas leave: the hard limit less what they hold, the soft one
// once its grace is over, whichever of the user's, the group's and the
// project's leaves less; and the refusal says which, and how much.  6000 bytes take 6144 in
// blocks of 512.
TEST_F(Reservation, AnothersFileIsHeldToTheOwnersQuota)
{
	const std::time_t now = std::time(nullptr);
	const uid_t uid = support::USER_A;
	const gid_t gid = support::GROUP_A;
	struct Case {
		const char *name;
		int type;
		struct dqblk q;
		const char *short_of; // "" where there is room
	} cases[] = {
		{"within_the_hard_limit", USRQUOTA, quota_of(16, 0, 2048), ""},
		{"exactly_the_hard_limit", USRQUOTA, quota_of(16, 0, 16384 - 6144), ""},
		{"a_block_past_the_hard_limit", USRQUOTA, quota_of(16, 0, 16384 - 6144 + 1),
		 "the new file needs 6144 bytes; uid 40001's quota leaves 6143"},
		{"holding_past_the_hard_limit", USRQUOTA, quota_of(4, 0, 8192),
		 "the new file needs 6144 bytes; uid 40001's quota leaves 0"},
		{"the_groups", GRPQUOTA, quota_of(8, 0, 4096),
		 "the new file needs 6144 bytes; gid 40001's quota leaves 4096"},
		{"the_projects", PRJQUOTA, quota_of(8, 0, 5120),
		 "the new file needs 6144 bytes; project 7's quota leaves 3072"},
		{"soft_limit_in_its_grace", USRQUOTA, quota_of(64, 4, 8192, now + 3600), ""},
		{"soft_limit_never_passed", USRQUOTA, quota_of(64, 4, 0), ""},
		{"soft_limit_past_its_grace", USRQUOTA, quota_of(64, 12, 8192, now - 1),
		 "the new file needs 6144 bytes; uid 40001's quota leaves 4096"},
		{"no_limits", USRQUOTA, quota_of(0, 0, 1 << 30), ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const unsigned id = c.type == USRQUOTA ? uid : c.type == GRPQUOTA ? gid : 7;
		disk.quotas = {{{c.type, id}, c.q}};
		const bool room = c.short_of[0] == '\0';
		vesk::Owner o(uid, gid, false, 7);
		bool has = !room;
		ASSERT_EQ(vesk::has_room(fd.get(), o, 6000, 0, has), 0);
		EXPECT_EQ(has, room);
		EXPECT_EQ(o.quota_short(), c.short_of);
		vesk::Space fresh(fd.get(), vesk::Owner(uid, gid, false, 7));
		EXPECT_EQ(fresh.cover(6000), room ? 0 : EDQUOT);
		EXPECT_EQ(fresh.owner().quota_short(), c.short_of);
		if (!room) {
			EXPECT_EQ(size(), 0);
		}
		ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
	}
}

// What the owner gets back before the new file is written (leftovers of
// theirs), and what the file itself holds of theirs already, is theirs to
// take again; what is charged to another is not.
TEST_F(Reservation, WhatTheOwnerGivesBackCountsForTheirQuota)
{
	const uid_t uid = support::USER_A;
	const gid_t gid = support::GROUP_A;
	disk.quotas = {{{USRQUOTA, uid}, quota_of(16, 0, 16384 - 4096)},
		       {{GRPQUOTA, gid}, quota_of(16, 0, 16384 - 5120)}};
	struct Case {
		vesk::Held held;
		bool room;
	} cases[] = {
		{{0, 0}, false}, {{2048, 0}, false}, {{2048, 1024}, true}, {{1 << 20, 0}, false}};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.held.by_uid << " " << c.held.by_gid);
		vesk::Owner o(uid, gid);
		bool room = !c.room;
		ASSERT_EQ(vesk::has_room(fd.get(), o, 6000, 0, room, 0, c.held), 0);
		EXPECT_EQ(room, c.room) << o.quota_short();
	}
	struct stat st = {};
	st.st_blocks = 4;
	st.st_uid = uid;
	st.st_gid = 0;
	const vesk::Held held = vesk::Owner(uid, gid).holds(st);
	EXPECT_EQ(held.by_uid, 2048);
	EXPECT_EQ(held.by_gid, 0);
}

// The free space short is ENOSPC, said as before, whatever the quota
// leaves.
TEST_F(Reservation, NoRoomOnTheDiskIsNotTheQuotas)
{
	disk.refusal = EOPNOTSUPP;
	disk.available_blocks = disk.free_blocks = 8; // 4096 bytes
	disk.quotas = {{{USRQUOTA, support::USER_A}, quota_of(4, 0, 0)}};
	vesk::Space fresh(fd.get(), vesk::Owner(support::USER_A, support::GROUP_A));
	EXPECT_EQ(fresh.cover(6000), ENOSPC);
	EXPECT_EQ(fresh.owner().quota_short(), "");
}

// The quotas are looked up once for a new file however often it grows;
// not at all where the kernel holds the caller to them itself (the owner
// in their own group, unless only judging); never again on a file system
// found to keep none (ENOSYS, ESRCH), while one this caller may not see
// (EPERM) is asked again; and any other failure is the look's.
TEST_F(Reservation, TheQuotasAreLookedUpOnlyWhereTheyHold)
{
	const uid_t uid = support::USER_A;
	const gid_t gid = support::GROUP_A;
	{
		vesk::Space fresh(fd.get(), vesk::Owner(uid, gid));
		ASSERT_EQ(fresh.cover(1000, 100), 0);
		ASSERT_EQ(fresh.cover(3000, 100), 0);
		ASSERT_EQ(fresh.cover(9000, 100), 0);
		EXPECT_EQ(disk.quota_calls, 2); // the user's and the group's
		ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
	}
	const uid_t me = ::geteuid();
	if (me != 0) {
		disk.quota_calls = 0;
		EXPECT_EQ(vesk::Space(fd.get(), vesk::Owner(me, ::getegid())).cover(1000), 0);
		EXPECT_EQ(disk.quota_calls, 0);
		ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
		vesk::Owner judged(me, ::getegid(), true);
		bool judged_room;
		ASSERT_EQ(vesk::has_room(fd.get(), judged, 1000, 0, judged_room), 0);
		EXPECT_EQ(disk.quota_calls, 2);
	}
	disk.quota_calls = 0;
	bool room;
	ASSERT_EQ(room_of(fd.get(), 0, 1000, room), 0);
	EXPECT_EQ(disk.quota_calls, 0) << "root's file";

	for (const int code : {ENOSYS, ESRCH, EPERM}) {
		SCOPED_TRACE(code);
		vesk::forget_mount_ways();
		disk.quota_code = code;
		disk.quota_calls = 0;
		for (int round = 0; round < 2; round++) {
			vesk::Owner o(uid, gid);
			bool has = false;
			ASSERT_EQ(vesk::has_room(fd.get(), o, 1000, 0, has), 0);
			EXPECT_TRUE(has);
		}
		EXPECT_EQ(disk.quota_calls, code == EPERM ? 4 : 2);
	}
	disk.quota_code = EIO;
	vesk::Owner o(uid, gid);
	EXPECT_EQ(vesk::has_room(fd.get(), o, 1000, 0, room), EIO);
	EXPECT_EQ(vesk::Space(fd.get(), vesk::Owner(uid, gid)).cover(1000), EIO);
	EXPECT_EQ(size(), 0);
}

} // namespace
