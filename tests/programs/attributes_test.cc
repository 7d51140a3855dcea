// What the new file keeps of the original besides its records: owner,
// group and permission bits, extended attributes, the access ACL and the
// chattr flags; and what it refuses when it cannot keep them.
#include <acl/libacl.h>
#include <attr/libattr.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "fd.h"
#include "files.h"
#include "scratch.h"
#include "tool.h"
#include "mount.h"

namespace {

using support::Scratch;
using Image = std::vector<std::uint8_t>;

Image v1_image()
{
	return fixture::encode(fixture::make(1, 512, fixture::records(80, 4)));
}

Image v2_image()
{
	return fixture::encode(fixture::make(2, 1024, fixture::records(80, 4)));
}

// Each setter gives the file at path an attribute, and returns why it
// cannot where the file system or the machine refuses ("" when done).
using Setter = std::string (*)(const std::string &path);

std::string why_not(const char *what)
{
	return std::string(what) + ": " + std::strerror(errno);
}

std::string set_xattr(const std::string &path, const char *name, std::string_view value)
{
	if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0)
		return why_not(name);
	return "";
}

std::string set_acl(const std::string &path, acl_type_t type, const char *text)
{
	std::unique_ptr<std::remove_pointer_t<acl_t>, int (*)(void *)> acl(acl_from_text(text),
									    acl_free);
	if (!acl || acl_set_file(path.c_str(), type, acl.get()) != 0)
		return why_not(text);
	return "";
}

// The flags are added to those the file has.
std::string add_flags(const std::string &path, int flags)
{
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	int now = 0;
	if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &now) != 0)
		return why_not("FS_IOC_GETFLAGS");
	now |= flags;
	if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &now) != 0)
		return why_not("FS_IOC_SETFLAGS");
	int after = 0;
	if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &after) != 0 || (after & flags) != flags)
		return "the file system does not keep the flags";
	return "";
}

std::string directory_of(const std::string &path)
{
	return path.substr(0, path.rfind('/'));
}

using support::edit_fsx;

std::string project_id_42(const std::string &path)
{
	return edit_fsx(path, [](struct fsxattr &f) { f.fsx_projid = 42; });
}

// XFS takes one only on a file without data.
std::string extent_size_hint_1m(const std::string &path)
{
	return edit_fsx(path, [](struct fsxattr &f) {
		f.fsx_xflags |= FS_XFLAG_EXTSIZE;
		f.fsx_extsize = 1 << 20;
	});
}

// cap_net_bind_service=ep, as setcap writes it (revision 2).
const std::string capability("\x01\x00\x00\x02\x00\x04\x00\x00\x00\x00\x00\x00"
			     "\x00\x00\x00\x00\x00\x00\x00\x00",
			     20);

struct CarryCase {
	const char *name;
	Image (*image)();
	// Before the records are written, as copy-on-write and compression
	// must be; and after them, for everything else.
	Setter before_write = nullptr;
	Setter after_write = nullptr;
	const char *fs = ""; // a file system of its own: "btrfs"
	std::vector<std::string> mkfs_options = {};
};

void PrintTo(const CarryCase &c, std::ostream *os) { *os << c.name; }

class Carry : public testing::TestWithParam<CarryCase> {};

TEST_P(Carry, TheNewFileHasWhatTheOriginalHad)
{
	const CarryCase &c = GetParam();
	std::unique_ptr<support::Mount> fs;
	Scratch scratch;
	std::string dir = scratch.path();
	if (*c.fs) {
		fs = std::make_unique<support::Mount>(support::Image{c.fs, 300, c.mkfs_options});
		if (!fs->unavailable().empty())
			GTEST_SKIP() << fs->unavailable();
		dir = fs->path();
	}
	const std::string path = dir + "/db";
	support::write_file(path, {});
	if (c.before_write) {
		if (std::string why = c.before_write(path); !why.empty())
			GTEST_SKIP() << "cannot set up the original here: " << why;
	}
	support::write_file(path, c.image());
	if (c.after_write) {
		if (std::string why = c.after_write(path); !why.empty())
			GTEST_SKIP() << "cannot set up the original here: " << why;
	}
	const support::Carried before = support::carried(path);
	const ino_t old_ino = support::snapshot(path).ino;

	auto r = support::run_tool({{"-h", dir, "db"}, dir});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_NE(support::snapshot(path).ino, old_ino) << "not replaced";
	EXPECT_EQ(support::carried(path), before);
	fixture::Db out;
	EXPECT_EQ(support::decode_file(path, out), "");
	EXPECT_EQ(out.version, 3u);
	auto names = support::entries(dir);
	std::erase(names, "lost+found");
	EXPECT_EQ(names, std::vector<std::string>{"db"});
}

const CarryCase carry_cases[] = {
	{"mode_0640", v1_image, nullptr, [](const std::string &p) {
		 return ::chmod(p.c_str(), 0640) == 0 ? "" : why_not("chmod");
	 }},
	{"mode_0604", v2_image, nullptr, [](const std::string &p) {
		 return ::chmod(p.c_str(), 0604) == 0 ? "" : why_not("chmod");
	 }},
	{"mode_0444", v1_image, nullptr, [](const std::string &p) {
		 return ::chmod(p.c_str(), 0444) == 0 ? "" : why_not("chmod");
	 }},
	{"mode_0600_other_owner", v1_image, nullptr, [](const std::string &p) {
		 if (::chown(p.c_str(), 1234, 5678) != 0)
			 return why_not("chown");
		 return ::chmod(p.c_str(), 0600) == 0 ? "" : why_not("chmod");
	 }},
	// Owner first: a change of owner clears the set-ID bits.
	{"mode_06750_other_owner", v1_image, nullptr, [](const std::string &p) {
		 if (::chown(p.c_str(), support::USER_A, support::GROUP_B) != 0)
			 return why_not("chown");
		 return ::chmod(p.c_str(), 06750) == 0 ? "" : why_not("chmod");
	 }},
	{"mode_04755_other_owner", v2_image, nullptr, [](const std::string &p) {
		 if (::chown(p.c_str(), 4321, 8765) != 0)
			 return why_not("chown");
		 return ::chmod(p.c_str(), 04755) == 0 ? "" : why_not("chmod");
	 }},
	{"user_attribute", v1_image, nullptr, [](const std::string &p) {
		 return set_xattr(p, "user.origin", "imported 2026-11-02");
	 }},
	{"trusted_attribute", v2_image, nullptr, [](const std::string &p) {
		 return set_xattr(p, "trusted.backup", std::string("\0\1\2", 3));
	 }},
	{"security_attribute", v1_image, nullptr, [](const std::string &p) {
		 return set_xattr(p, "security.vesk-label", "ledger");
	 }},
	// Set after the owner, which would clear it, and kept past the
	// upgrade's own change of owner.
	{"file_capability_of_another_owner", v1_image, nullptr, [](const std::string &p) {
		 if (::chown(p.c_str(), support::USER_A, support::GROUP_A) != 0 || ::chmod(p.c_str(), 0755))
			 return why_not("chown");
		 return set_xattr(p, "security.capability", capability);
	 }},
	// The group bits hold the mask (rw-), not the owning group's r--:
	// the upgrade must neither widen the group nor shut out the user.
	{"access_acl_with_a_mask", v1_image, nullptr, [](const std::string &p) {
		 return set_acl(p, ACL_TYPE_ACCESS, "u::rw-,u:65534:rw-,g::r--,m::rw-,o::---");
	 }},
	// A default ACL set on the directory after the file was made: the new
	// file, made there, must not inherit it.
	{"no_acl_under_a_default_acl", v1_image, nullptr, [](const std::string &p) {
		 if (std::string why = set_acl(directory_of(p), ACL_TYPE_DEFAULT,
					       "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x");
		     !why.empty())
			 return why;
		 return ::chmod(p.c_str(), 0640) == 0 ? "" : why_not("chmod");
	 }},
	{"attributes_acl_and_owner_together", v2_image, nullptr, [](const std::string &p) {
		 if (::chown(p.c_str(), support::USER_B, support::GROUP_SHARED) != 0)
			 return why_not("chown");
		 if (std::string why = set_acl(p, ACL_TYPE_ACCESS,
					       "u::rw-,g::r--,g:40501:rw-,m::rw-,o::r--");
		     !why.empty())
			 return why;
		 return set_xattr(p, "user.k", "v");
	 }},
	{"no_dump_and_no_atime_flags", v1_image, nullptr,
	 [](const std::string &p) { return add_flags(p, FS_NODUMP_FL | FS_NOATIME_FL); }},
	{"synchronous_updates_flag", v2_image, nullptr,
	 [](const std::string &p) { return add_flags(p, FS_SYNC_FL); }},
	{"no_copy_on_write_flag", v1_image,
	 [](const std::string &p) { return add_flags(p, FS_NOCOW_FL); }, nullptr, "btrfs"},
	{"no_copy_on_write_flag_format2", v2_image,
	 [](const std::string &p) { return add_flags(p, FS_NOCOW_FL); }, nullptr, "btrfs"},
	{"compression_flag", v1_image,
	 [](const std::string &p) { return add_flags(p, FS_COMPR_FL); }, nullptr, "btrfs"},
	// The new file inherits the directory's flag, which excludes the
	// original's: the one must go before the other can be set.
	{"no_copy_on_write_flag_in_a_compressed_directory", v1_image,
	 [](const std::string &p) {
		 if (std::string why = add_flags(directory_of(p), FS_COMPR_FL); !why.empty())
			 return why;
		 return add_flags(p, FS_NOCOW_FL);
	 },
	 nullptr, "btrfs"},
	{"compression_flag_in_a_no_copy_on_write_directory", v2_image,
	 [](const std::string &p) {
		 if (std::string why = add_flags(directory_of(p), FS_NOCOW_FL); !why.empty())
			 return why;
		 return add_flags(p, FS_COMPR_FL);
	 },
	 nullptr, "btrfs"},
	// Flags ext4 keeps without acting on them, and one it acts on.
	{"secure_deletion_undeletable_and_no_tail_flags", v1_image, nullptr,
	 [](const std::string &p) { return add_flags(p, FS_SECRM_FL | FS_UNRM_FL | FS_NOTAIL_FL); },
	 "ext4"},
	{"data_journalling_flag", v2_image, nullptr,
	 [](const std::string &p) { return add_flags(p, FS_JOURNAL_DATA_FL); }, "ext4"},
	// The project id decides whose quota the file counts against.
	{"project_id_ext4", v1_image, nullptr, project_id_42, "ext4", {"-q", "-O", "project"}},
	{"project_id_and_extent_size_hint_xfs", v1_image, extent_size_hint_1m,
	 [](const std::string &p) {
		 return edit_fsx(p, [](struct fsxattr &f) {
			 f.fsx_projid = 42;
			 f.fsx_xflags |= FS_XFLAG_NODEFRAG;
		 });
	 },
	 "xfs"},
	{"project_id_and_extent_size_hint_xfs_format2", v2_image, extent_size_hint_1m,
	 project_id_42, "xfs"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Carry, testing::ValuesIn(carry_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// An attribute that /etc/xattr.conf says to skip is not carried over: the
// system's own rule for copies.
TEST(CarrySkipped, AttributeThatXattrConfSkipsIsNotCarried)
{
	const char *skipped = "user.Beagle.index";
	if (attr_copy_action(skipped, nullptr) != ATTR_ACTION_SKIP)
		GTEST_SKIP() << "/etc/xattr.conf here does not skip " << skipped;
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_file(path, v1_image());
	for (const char *name : {skipped, "user.kept"}) {
		if (std::string why = set_xattr(path, name, "1"); !why.empty())
			GTEST_SKIP() << why;
	}
	auto r = support::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	const auto after = support::carried(path).xattrs;
	EXPECT_FALSE(after.contains(skipped));
	EXPECT_TRUE(after.contains("user.kept"));
}

// Run as a user who may not give the new file what the original has: the
// upgrade fails with the system's code and leaves the original as it was.
struct OwnerCase {
	const char *name;
	uid_t file_uid;
	gid_t file_gid;
	support::User caller;
	const char *error; // "" for success
	const char *detail = nullptr; // what the library adds to the report
	bool capability = false;
	bool directory_of_root = false; // the caller may not write the directory
};

void PrintTo(const OwnerCase &c, std::ostream *os) { *os << c.name; }

class AsAnotherUser : public testing::TestWithParam<OwnerCase> {};

TEST_P(AsAnotherUser, OwnerGroupAndAttributesAreKeptOrRefused)
{
	const OwnerCase &c = GetParam();
	if (std::string why = support::cannot_run_as(c.caller); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	// The caller's own directory (or root's), in which the file lies.
	const std::string dir = top.file("mine");
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	if (!c.directory_of_root) {
		ASSERT_EQ(::chown(dir.c_str(), c.caller.uid, c.caller.gid), 0);
	}
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string path = dir + "/db";
	support::write_file(path, v1_image());
	ASSERT_EQ(::chown(path.c_str(), c.file_uid, c.file_gid), 0);
	ASSERT_EQ(::chmod(path.c_str(), c.capability ? 0755 : 0644), 0);
	if (c.capability) {
		ASSERT_EQ(set_xattr(path, "security.capability", capability), "");
	}
	const auto before = support::snapshot(path);
	const auto carried_before = support::carried(path);

	support::ToolRun run{{"-h", dir, "db"}, dir};
	run.user = c.caller;
	auto r = support::run_tool(run);
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		std::string detail = c.detail;
		if (auto at = detail.find("{dir}"); at != std::string::npos)
			detail.replace(at, 5, dir);
		EXPECT_EQ(r.err, support::upgrade_report("db", c.error, detail));
		EXPECT_EQ(support::snapshot(path), before);
		EXPECT_EQ(support::carried(path), carried_before);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(support::carried(path), carried_before);
	fixture::Db out;
	EXPECT_EQ(support::decode_file(path, out), "");
	EXPECT_EQ(out.version, 3u);
}

using support::USER_A, support::USER_B, support::GROUP_A, support::GROUP_B, support::GROUP_SHARED;
constexpr const char *EPERM_TEXT = "Operation not permitted";

const OwnerCase owner_cases[] = {
	{"my_file", USER_A, GROUP_A, {USER_A, GROUP_A, {}}, ""},
	{"my_file_in_a_group_of_mine", USER_A, GROUP_SHARED,
	 {USER_A, GROUP_A, {GROUP_A, GROUP_SHARED}}, ""},
	{"another_users_file_in_my_directory", USER_B, GROUP_B, {USER_A, GROUP_A, {}}, EPERM_TEXT,
	 "giving the new file owner 40002"},
	{"my_file_in_a_group_i_am_not_in", USER_A, GROUP_SHARED, {USER_A, GROUP_A, {}},
	 EPERM_TEXT, "giving the new file group 40500"},
	// Only a process with CAP_SETFCAP may set a file capability.
	{"my_file_with_a_capability", USER_A, GROUP_A, {USER_A, GROUP_A, {}}, EPERM_TEXT,
	 "setting security.capability on the new file", true},
	// The file is the caller's own and readable, its directory not.
	{"my_file_in_a_directory_i_may_not_write", USER_A, GROUP_A, {USER_A, GROUP_A, {}},
	 "Permission denied", "creating the new file in {dir}", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, AsAnotherUser, testing::ValuesIn(owner_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Under a file size limit smaller than the new file, the write fails with
// EFBIG (the tool ignores SIGXFSZ), is reported, and leaves nothing behind.
class FileSizeLimit : public testing::TestWithParam<std::uint32_t> {};

TEST_P(FileSizeLimit, IsReportedAndLeavesNothingBehind)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(GetParam(), 4096, fixture::records(2000, 0, 60)));
	const auto before = support::snapshot(path);
	ASSERT_GT(before.bytes.size(), 128u * 1024);

	support::ToolRun run{{"-h", dir.path(), "db"}, dir.path()};
	run.file_size_limit = 64 * 1024;
	for (int attempt = 0; attempt < 2; attempt++) {
		auto r = support::run_tool(run);
		EXPECT_EQ(r.term_signal, 0) << support::describe(r);
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_TRUE(support::report_matches(r.err, "db", "File too large",
						    "reserving [0-9]+ bytes for the new file " +
							    support::temporary_pattern("db")))
			<< r.err;
		EXPECT_EQ(support::snapshot(path), before);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

INSTANTIATE_TEST_SUITE_P(, FileSizeLimit, testing::Values(1u, 2u),
			 [](const auto &param_info) { return "format" + std::to_string(param_info.param); });

TEST(UnwritableDirectory, FileStaysAsItWasAndNothingIsLeft)
{
	Scratch top;
	const std::string real = top.file("real"), view = top.file("view");
	ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
	ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
	support::write_db(real + "/db", fixture::make(1, 512, fixture::records(50)));
	support::ReadOnlyView ro(real, view);
	if (!ro.unavailable().empty())
		GTEST_SKIP() << ro.unavailable();
	const auto before = support::snapshot(view + "/db");

	auto r = support::run_tool({{"-h", view, "db"}, view});
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report("db", "Read-only file system",
						 "creating the new file in " + view));
	EXPECT_EQ(support::snapshot(view + "/db"), before);
	EXPECT_EQ(support::entries(real), std::vector<std::string>{"db"});
}

} // namespace
