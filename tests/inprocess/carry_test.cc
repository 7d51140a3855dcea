// What the new file is given, where root would be given it all: a normal
// user's upgrade keeps the set-group-ID bit only where it may set it, and
// clears the flags the new file inherited; and the flags that act on data
// are given before the first write, so that one the file system refuses
// fails the upgrade with nothing written.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::GROUP_A, support::GROUP_B, support::GROUP_SHARED, support::USER_A;
using vesk::Call;

// The upgrade of path as the caller, from a child: its code, or 253 where
// the detail is not the one wanted (when one is).
int upgrade_as(const support::User &caller, const std::string &path, const char *detail,
	       std::string &why)
{
	return support::with_db_as(
		caller,
		[&](vesk_db *db) {
			const int code = vesk_db_upgrade(db, path.c_str(), 0);
			const char *said = vesk_db_detail(db);
			const bool as_wanted =
				*detail == '\0' || (said != nullptr && said == std::string(detail));
			return as_wanted ? code : 253;
		},
		why);
}

struct AsUser {
	const char *name;
	gid_t dir_group;
	mode_t dir_mode;
	gid_t file_group;
	mode_t file_mode;
	std::vector<gid_t> groups; // the caller's, besides GROUP_A
	int dir_flags;		   // chattr flags the directory gets once the file is there
	int code;
	const char *detail = "";
	uid_t file_owner = USER_A;
};

void PrintTo(const AsUser &c, std::ostream *os) { *os << c.name; }

const AsUser as_user_cases[] = {
	// The directory gives the new file the original's group, which the
	// caller is not in: the kernel drops the bit without a word.
	{"set_group_id_bit_the_kernel_drops", GROUP_B, 02755, GROUP_B, 02640, {}, 0, EPERM,
	 "the new file did not keep the mode 2640 (a set-group-ID bit needs a group of the "
	 "caller's)"},
	// The new file is given the group first: a change of group clears the
	// bit of a file its group may run.
	{"set_group_id_bit_in_a_group_of_the_callers", GROUP_A, 0755, GROUP_SHARED, 02750,
	 {GROUP_SHARED}, 0, 0},
	{"flag_inherited_from_the_directory", GROUP_A, 0755, GROUP_A, 0644, {}, FS_NODUMP_FL, 0},
	// An owner or group the caller may not give is named, by its name too
	// where it has one.
	{"group_the_caller_is_not_in", GROUP_A, 0755, 0, 0644, {}, 0, EPERM,
	 "giving the new file group 0 (root)"},
	{"owner_the_caller_is_not", GROUP_A, 0755, GROUP_A, 0644, {}, 0, EPERM,
	 "giving the new file owner 0 (root)", 0},
};

class AsANormalUser : public testing::TestWithParam<AsUser> {};

TEST_P(AsANormalUser, TheNewFileIsGivenExactlyWhatTheOriginalHas)
{
	const AsUser &c = GetParam();
	if (::geteuid() != 0)
		GTEST_SKIP() << "setting up another user's files needs root";
	support::Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string dir = top.file("mine"), path = dir + "/db";
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chown(dir.c_str(), USER_A, c.dir_group), 0);
	ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
	support::write_db(path, fixture::make(1, 512, fixture::records(60)));
	ASSERT_EQ(::chown(path.c_str(), c.file_owner, c.file_group), 0);
	ASSERT_EQ(::chmod(path.c_str(), c.file_mode), 0);
	if (c.dir_flags != 0) {
		support::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
		int flags = 0;
		if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
			GTEST_SKIP() << "no flags here: " << std::strerror(errno);
		flags |= c.dir_flags;
		if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
			GTEST_SKIP() << "setting the directory's flags: " << std::strerror(errno);
	}
	const auto before = support::snapshot(path);
	const auto carried = support::carried(path);
	ASSERT_EQ(carried.flags & c.dir_flags, 0);

	std::vector<gid_t> groups = {GROUP_A};
	groups.insert(groups.end(), c.groups.begin(), c.groups.end());
	std::string why;
	const int code = upgrade_as({USER_A, GROUP_A, groups}, path, c.detail, why);
	if (!why.empty())
		GTEST_SKIP() << why;
	EXPECT_EQ(code, c.code) << (code == 253 ? "another detail" : std::strerror(code));
	EXPECT_EQ(support::carried(path), carried);
	if (c.code != 0) {
		EXPECT_EQ(support::snapshot(path), before);
	} else {
		EXPECT_EQ(support::decoded(path).version, 3u);
	}
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Cases, AsANormalUser, testing::ValuesIn(as_user_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The real calls, but the original (by name) shows the flags given, as if
// its file system kept them; this one does not, so the new file cannot be
// given them.
class OriginalFlags final : public vesk::IoWrapper {
public:
	OriginalFlags(const std::string &path, int flags, unsigned xflags, unsigned extsize)
		: IoWrapper(vesk::posix_io()), path_(path), flags_(flags), xflags_(xflags),
		  extsize_(extsize), previous_(vesk::set_io(this))
	{
	}
	~OriginalFlags() override { vesk::set_io(previous_); }
	int writes = 0;

	int get_flags(int fd, int &flags) override
	{
		const int code = IoWrapper::get_flags(fd, flags);
		if (code == 0 && support::path_of_fd(fd) == path_)
			flags |= flags_;
		return code;
	}
	int get_fsxattr(int fd, struct fsxattr &attr) override
	{
		const int code = IoWrapper::get_fsxattr(fd, attr);
		if (code == 0 && support::path_of_fd(fd) == path_) {
			attr.fsx_xflags |= xflags_;
			attr.fsx_extsize = extsize_;
		}
		return code;
	}
	int pwrite(int fd, const void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		writes++;
		return IoWrapper::pwrite(fd, buf, len, off, done);
	}
	int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
		       std::size_t &done) override
	{
		writes++;
		return IoWrapper::copy_range(in, in_off, out, out_off, len, done);
	}

private:
	std::string path_;
	int flags_;
	unsigned xflags_, extsize_;
	vesk::Io *previous_;
};

TEST(FlagsBeforeTheFirstWrite, ThatCannotBeGivenFailTheUpgradeWithNothingWritten)
{
	const struct {
		const char *name;
		int flags;
		unsigned xflags, extsize;
		const char *detail;
	} cases[] = {
		{"no_copy_on_write", FS_NOCOW_FL, 0, 0,
		 "setting no copy on write (chattr +C) on the new file"},
		{"extent_size_hint", 0, FS_XFLAG_EXTSIZE, 1 << 20,
		 "setting an extent size hint on the new file"},
	};
	for (const auto &c : cases) {
		for (std::uint32_t version : {1u, 2u}) {
			SCOPED_TRACE(testing::Message() << c.name << ", format " << version);
			support::Scratch dir;
			const std::string path = dir.file("db");
			const auto image = support::write_db(path, fixture::make(version, 1024, fixture::records(500)));
			{
				// A file system that keeps them on the original would take
				// them on the new file: this one cannot.
				support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
				int flags = 0;
				if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
					GTEST_SKIP() << "no flags here";
			}
			support::Session s(dir.path());
			int code;
			int writes;
			{
				OriginalFlags io(path, c.flags, c.xflags, c.extsize);
				code = s.upgrade(path);
				writes = io.writes;
			}
			EXPECT_NE(code, 0);
			EXPECT_NE(s.report(code).find("(" + std::string(c.detail) + ")"), std::string::npos)
				<< s.report(code);
			EXPECT_EQ(writes, 0);
			EXPECT_EQ(support::read_file(path), image);
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		}
	}
}

// What the new file has already is not given again: a file system that
// maps owners (bindfs, say) must not be handed a needless change of owner.
TEST(AlreadyThere, IsNotGivenAgain)
{
	const struct {
		const char *name;
		bool other_owner;
		mode_t mode;
		int chowns, chmods;
	} cases[] = {
		{"callers_file_made_with_its_mode", false, 0600, 0, 0},
		{"callers_file_of_another_mode", false, 0644, 0, 1},
		{"another_owners_file", true, 0600, 1, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.other_owner && ::geteuid() != 0)
			continue; // giving a file away needs root
		support::Scratch dir;
		const std::string path = dir.file("db");
		support::write_db(path, fixture::make(1, 512, fixture::records(50)));
		ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
		if (c.other_owner) {
			ASSERT_EQ(::chown(path.c_str(), 40001, 40002), 0);
		}
		const auto before = support::carried(path);
		support::Session s(dir.path());
		int chowns = 0, chmods = 0;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				chowns += args.call == Call::fchown;
				chmods += args.call == Call::fchmod;
				return 0;
			};
			ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		}
		EXPECT_EQ(chowns, c.chowns);
		EXPECT_EQ(chmods, c.chmods);
		EXPECT_EQ(support::carried(path), before);
	}
}

// An attribute the new file holds already with another value (one its
// directory or a policy gave it), of the same length even, is given the
// original's; one it lacks is given it, however empty.
TEST(AlreadyThere, AnAttributeOfAnotherValueIsGivenTheOriginals)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(50)));
	if (::setxattr(path.c_str(), "user.k", "mine", 4, 0) != 0 ||
	    ::setxattr(path.c_str(), "user.empty", "", 0, 0) != 0)
		GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
	const auto before = support::carried(path);
	support::Session s(dir.path());
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::copy_xattrs) {
				EXPECT_EQ(::fsetxattr(args.fd, "user.k", "your", 4, 0), 0);
			}
			return 0;
		};
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
	}
	EXPECT_EQ(support::carried(path), before);
}

// Raises or lowers cap in this thread's effective set.
bool set_effective(int cap, bool on)
{
	__user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	if (::syscall(SYS_capget, &head, data) != 0)
		return false;
	const auto bit = 1u << (cap % 32);
	data[cap / 32].effective = on ? data[cap / 32].effective | bit : data[cap / 32].effective & ~bit;
	return ::syscall(SYS_capset, &head, data) == 0;
}

// Nor is a value the new file holds already (a label a policy gave it) set
// again, which the caller may have no right to do: only an administrator
// sets a security attribute.
TEST(AlreadyThere, AnAttributeOfTheSameValueIsNotSetAgain)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving the original a security attribute needs root";
	for (const std::string value : {"label", ""}) {
		SCOPED_TRACE("\"" + value + "\"");
		support::Scratch dir;
		const std::string path = dir.file("db");
		support::write_db(path, fixture::make(1, 512, fixture::records(50)));
		const char *name = "security.vesk-test";
		if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
			GTEST_SKIP() << "no security attributes here: " << std::strerror(errno);
		const auto before = support::carried(path);
		support::Session s(dir.path());
		bool lowered = false;
		int code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::copy_xattrs && !lowered) {
					EXPECT_EQ(::fsetxattr(args.fd, name, value.data(), value.size(), 0), 0);
					lowered = set_effective(CAP_SYS_ADMIN, false);
				}
				return 0;
			};
			code = s.upgrade(path);
			if (lowered) {
				EXPECT_TRUE(set_effective(CAP_SYS_ADMIN, true));
			}
		}
		ASSERT_TRUE(lowered);
		ASSERT_EQ(code, 0) << s.report(code);
		EXPECT_EQ(support::carried(path), before);
	}
}

// More attributes than one look at their names has room for are all
// carried, and all looked at again before the swap.
TEST(Attributes, PastTheRoomOfOneLookAreAllCarried)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(50)));
	std::size_t names = 0;
	for (int i = 0; names <= 1024; i++) {
		const std::string name = "user.an_attribute_of_the_original_" + std::to_string(i);
		if (::setxattr(path.c_str(), name.c_str(), "v", 1, 0) != 0)
			GTEST_SKIP() << "setting " << name << ": " << std::strerror(errno);
		names += name.size() + 1;
	}
	const auto before = support::carried(path);
	support::Session s(dir.path());
	int lists = 0;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			lists += args.call == Call::list_xattrs;
			return 0;
		};
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
	}
	EXPECT_GE(lists, 2);
	EXPECT_EQ(support::carried(path), before);
	EXPECT_EQ(support::decoded(path).version, 3u);
}

// The real calls, but a change of owner or of mode that the file system
// takes and keeps nothing of, as some FUSE file systems do.
class KeepsNothing final : public vesk::IoWrapper {
public:
	KeepsNothing(bool owners, bool modes)
		: IoWrapper(vesk::posix_io()), owners_(owners), modes_(modes),
		  previous_(vesk::set_io(this))
	{
	}
	~KeepsNothing() override { vesk::set_io(previous_); }

	int fchown(int fd, uid_t uid, gid_t gid) override
	{
		return owners_ ? 0 : IoWrapper::fchown(fd, uid, gid);
	}
	int fchmod(int fd, mode_t mode) override { return modes_ ? 0 : IoWrapper::fchmod(fd, mode); }

private:
	bool owners_, modes_;
	vesk::Io *previous_;
};

// A mode that cannot be given is named, every bit of it.
TEST(NotKept, ModeRefusedIsNamed)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(50)));
	ASSERT_EQ(::chmod(path.c_str(), 0751), 0);
	const auto before = support::snapshot(path);
	support::Session s(dir.path());
	int code;
	{
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) { return args.call == Call::fchmod ? EPERM : 0; };
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, EPERM);
	ASSERT_NE(vesk_db_detail(s.db()), nullptr);
	EXPECT_EQ(std::string(vesk_db_detail(s.db())), "giving the new file the mode 0751");
	EXPECT_EQ(support::snapshot(path), before);
}

TEST(NotKept, OwnerOrModeFailsTheUpgrade)
{
	const struct {
		const char *name;
		bool owners;
		uid_t uid; // -1: the caller
		gid_t gid;
		const char *detail;
	} cases[] = {
		{"owner", true, 40001, 40002,
		 "the file system did not keep the new file's owner 40001 and group 40002"},
		{"group", true, uid_t(-1), 40002, "the file system did not keep the new file's owner"},
		{"mode", false, uid_t(-1), gid_t(-1), "the new file did not keep the mode 0641"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.owners && ::geteuid() != 0)
			continue; // giving a file away needs root
		support::Scratch dir;
		const std::string path = dir.file("db");
		support::write_db(path, fixture::make(1, 512, fixture::records(50)));
		ASSERT_EQ(::chmod(path.c_str(), 0641), 0);
		if (c.owners) {
			ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
		}
		const auto before = support::snapshot(path);
		support::Session s(dir.path());
		int code;
		{
			KeepsNothing io(c.owners, !c.owners);
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, EPERM);
		const char *detail = vesk_db_detail(s.db());
		ASSERT_NE(detail, nullptr);
		EXPECT_TRUE(std::string(detail).starts_with(c.detail)) << detail;
		EXPECT_EQ(support::snapshot(path), before);
		EXPECT_EQ(support::entries(dir.path()), std::vector<std::string>{"db"});
	}
}

// Of several attributes the caller may not set, the first that failed is
// named (only CAP_SYS_ADMIN sets security.*).
TEST(AttributesTheCallerMayNotSet, TheFirstIsNamed)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "setting up a file with security attributes needs root";
	support::Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string dir = top.file("mine"), path = dir + "/db";
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chown(dir.c_str(), USER_A, GROUP_A), 0);
	support::write_db(path, fixture::make(1, 512, fixture::records(60)));
	ASSERT_EQ(::chown(path.c_str(), USER_A, GROUP_A), 0);
	for (const char *name : {"security.vesk_first", "security.vesk_second", "security.vesk_third"})
		if (::setxattr(path.c_str(), name, "v", 1, 0) != 0)
			GTEST_SKIP() << "setting " << name << ": " << std::strerror(errno);
	// The order the file system lists them in is the order they are given.
	char list[1024];
	const ssize_t n = ::listxattr(path.c_str(), list, sizeof list);
	ASSERT_GT(n, 0);
	std::string first;
	for (const char *at = list; at < list + n; at += std::strlen(at) + 1)
		if (std::string(at).starts_with("security.vesk_")) {
			first = at;
			break;
		}
	const auto before = support::snapshot(path);
	std::string why;
	const int code = upgrade_as({USER_A, GROUP_A, {GROUP_A}}, path,
				    ("setting " + first + " on the new file").c_str(), why);
	if (!why.empty())
		GTEST_SKIP() << why;
	EXPECT_EQ(code, EPERM) << (code == 253 ? "another detail" : std::strerror(code));
	EXPECT_EQ(support::snapshot(path), before);
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
}

} // namespace
