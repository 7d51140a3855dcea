// The real calls behind the seam, where the file systems at hand make them
// take their other ways: an ACL given to a file on a file system that keeps
// none (ramfs) or cannot be written (a read-only mount), or taken from one;
// and the codes of calls on a descriptor that is not what they need.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fd.h"
#include "files.h"
#include "fs/io.h"
#include "scratch.h"

namespace {

using support::EXTENDED_ACL;

// A ramfs (no attributes, no ACLs) and a read-only view of the scratch
// directory, in a mount namespace of this process's own.
class Mounts : public testing::Test {
protected:
	void SetUp() override
	{
		if (::geteuid() != 0)
			GTEST_SKIP() << "mounting needs root";
		if (::unshare(CLONE_NEWNS) != 0 ||
		    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
			GTEST_SKIP() << "no mount namespace of its own here";
		ASSERT_EQ(::mkdir(ramfs_.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir(disk_.c_str(), 0755), 0);
		ASSERT_EQ(::mkdir(read_only_.c_str(), 0755), 0);
		if (::mount("none", ramfs_.c_str(), "ramfs", 0, nullptr) != 0)
			GTEST_SKIP() << "mounting a ramfs: " << std::strerror(errno);
		mounted_.push_back(ramfs_);
		ASSERT_EQ(::mount(disk_.c_str(), read_only_.c_str(), nullptr, MS_BIND, nullptr), 0);
		mounted_.push_back(read_only_);
		ASSERT_EQ(::mount(nullptr, read_only_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
				  nullptr),
			  0);
	}
	void TearDown() override
	{
		for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it)
			::umount2(it->c_str(), MNT_DETACH);
	}

	support::Fd file(const std::string &path, int flags = O_RDWR | O_CREAT)
	{
		support::Fd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
		EXPECT_TRUE(fd) << path << ": " << std::strerror(errno);
		return fd;
	}

	support::Scratch dir_;
	const std::string ramfs_ = dir_.file("ramfs"), disk_ = dir_.file("disk"),
			  read_only_ = dir_.file("read-only");
	std::vector<std::string> mounted_;
};

TEST_F(Mounts, AclWhereItCannotBeKept)
{
	vesk::Io &io = vesk::posix_io();
	support::Fd plain = file(disk_ + "/plain"), with_acl = file(disk_ + "/acl"),
		    on_ramfs = file(ramfs_ + "/new");
	if (::fsetxattr(with_acl.get(), "system.posix_acl_access", EXTENDED_ACL, sizeof EXTENDED_ACL,
			0) != 0)
		GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
	support::Fd inherited = file(disk_ + "/inherited");
	ASSERT_EQ(::fsetxattr(inherited.get(), "system.posix_acl_access", EXTENDED_ACL,
			      sizeof EXTENDED_ACL, 0),
		  0);
	support::Fd read_only = file(read_only_ + "/plain", O_RDONLY),
		    inherited_read_only = file(read_only_ + "/inherited", O_RDONLY);
	// No more than the mode, which is carried apart.
	EXPECT_EQ(io.copy_acl(plain.get(), on_ramfs.get()), 0);
	EXPECT_EQ(io.copy_acl(with_acl.get(), on_ramfs.get()), ENOTSUP);
	// Nothing to carry from a file system without ACLs.
	EXPECT_EQ(io.copy_acl(on_ramfs.get(), plain.get()), 0);
	char value[256];
	EXPECT_LT(::fgetxattr(plain.get(), "system.posix_acl_access", value, sizeof value), 0);
	EXPECT_EQ(errno, ENODATA);
	// Whether the ACL says more than the mode or not, a file that cannot
	// be given it is a failure.
	EXPECT_EQ(io.copy_acl(with_acl.get(), read_only.get()), EROFS);
	EXPECT_EQ(io.copy_acl(plain.get(), inherited_read_only.get()), EROFS);
}

TEST(PosixIo, CallsOnTheWrongDescriptorGiveTheirCodes)
{
	vesk::Io &io = vesk::posix_io();
	support::Scratch dir;
	support::write_file(dir.file("file"), support::Bytes{'x'});
	support::Fd file(::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC));
	std::vector<std::string> names;
	EXPECT_EQ(io.read_dir(file.get(), names), ENOTDIR);
	std::uint64_t id;
	EXPECT_EQ(io.mount_id(-1, id), EBADF);
	std::string failed;
	EXPECT_EQ(io.copy_xattrs(-1, file.get(), failed), EBADF);
	int type = F_RDLCK;
	EXPECT_EQ(io.get_lease(-1, type), EBADF);
}

// A lease on a read-only descriptor reads back as one, until it is let go;
// a descriptor open for writing of the same file refuses it.
TEST(PosixIo, LeaseIsReadBackAndRefusedToAFileOpenForWriting)
{
	vesk::Io &io = vesk::posix_io();
	support::Scratch dir;
	support::write_file(dir.file("file"), support::Bytes{'x'});
	support::Fd file(::open(dir.file("file").c_str(), O_RDONLY | O_CLOEXEC));
	int type = -1;
	ASSERT_EQ(io.set_lease(file.get(), F_RDLCK), 0);
	EXPECT_EQ(io.set_owner(file.get(), 0), 0);
	EXPECT_EQ(io.get_lease(file.get(), type), 0);
	EXPECT_EQ(type, F_RDLCK);
	EXPECT_EQ(io.set_lease(file.get(), F_UNLCK), 0);
	EXPECT_EQ(io.get_lease(file.get(), type), 0);
	EXPECT_EQ(type, F_UNLCK);
	support::Fd writer(::open(dir.file("file").c_str(), O_WRONLY | O_CLOEXEC));
	EXPECT_EQ(io.set_lease(file.get(), F_RDLCK), EAGAIN);
}

// An attribute's value, empty too, whatever the string held and errno said.
TEST(PosixIo, GetXattrGivesTheValue)
{
	vesk::Io &io = vesk::posix_io();
	support::Scratch dir;
	support::write_file(dir.file("file"), support::Bytes{'x'});
	const std::string path = dir.file("file");
	if (::setxattr(path.c_str(), "user.empty", "", 0, 0) != 0 ||
	    ::setxattr(path.c_str(), "user.some", "value", 5, 0) != 0)
		GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	for (const auto &[name, want] : {std::pair{"user.empty", ""}, {"user.some", "value"}}) {
		std::string value = "stale";
		errno = EPERM;
		EXPECT_EQ(io.get_xattr(fd.get(), name, value), 0) << name;
		EXPECT_EQ(value, want) << name;
	}
	std::string value;
	EXPECT_EQ(io.get_xattr(fd.get(), "user.none", value), ENODATA);
}

// A directory's names, whatever the vector held, and through descriptor 0
// where that is the one free (a program that closed its standard input).
TEST(PosixIo, ReadDirGivesTheNamesAlone)
{
	vesk::Io &io = vesk::posix_io();
	support::Scratch dir;
	for (const char *name : {"a", "b", ".c"})
		support::write_file(dir.file(name), support::Bytes{'x'});
	support::Fd at(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(at);
	const std::vector<std::string> want = {".c", "a", "b"};
	std::vector<std::string> names = {"stale"};
	ASSERT_EQ(io.read_dir(at.get(), names), 0);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, want);

	support::Fd input(::fcntl(0, F_DUPFD_CLOEXEC, 3));
	ASSERT_TRUE(input);
	ASSERT_EQ(::close(0), 0);
	names.clear();
	const int code = io.read_dir(at.get(), names);
	ASSERT_EQ(::dup2(input.get(), 0), 0);
	EXPECT_EQ(code, 0) << std::strerror(code);
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, want);
}

} // namespace
