// vesk_upgrade and vesk_inspect on the file systems users keep their files
// on (tmpfs, ext4 with second-granular times, exFAT, NTFS, bindfs, sshfs,
// overlays in the kernel and through FUSE, GlusterFS mounted on two hosts),
// with a competitor that renames over the file, writes it or changes what it
// carries in the instant the tool is held in, opens it for writing then, or
// holds it locked; and what runs killed at any moment leave for the next.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "fd.h"
#include "files.h"
#include "gluster.h"
#include "held.h"
#include "mount.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Bytes;
using support::HoldAt;
using support::Mount;

// As an editor would name it.
constexpr const char *NAME = "a.vesk";
constexpr std::uint32_t PAGE = 4096;
constexpr const char *CHANGED = "database file changed during the upgrade";
constexpr const char *PUT_BACK = "; it is back in its place";

// The records of a file of about bytes bytes; another seed gives a file
// of the same size with other values.
std::vector<fixture::Record> records_of(std::size_t bytes, std::uint32_t seed = 1)
{
	return fixture::records(bytes / 34, 0, 16, seed);
}

Bytes image(std::uint32_t format, std::size_t bytes, std::uint32_t seed = 1)
{
	return fixture::encode(fixture::make(format, PAGE, records_of(bytes, seed)));
}

// Whatever a test sees of a file, through any file system.
struct State {
	support::Snapshot snapshot;
	support::Carried carried;
	bool operator==(const State &) const = default;
};

State state_of(const std::string &path)
{
	return {support::snapshot(path), support::carried(path)};
}

void PrintTo(const State &s, std::ostream *os)
{
	support::PrintTo(s.snapshot, os);
	*os << " ";
	support::PrintTo(s.carried, os);
}

// The names in dir but an ext4 image's own.
std::vector<std::string> entries(const std::string &dir)
{
	auto names = support::entries(dir);
	std::erase(names, "lost+found");
	return names;
}

const std::vector<std::string> only_the_file = {NAME};

support::Command upgrade_command(const std::string &dir)
{
	return support::tool_command({{"-h", dir, NAME}, dir});
}

support::Result inspect_upgrade(const std::string &dir)
{
	return support::run(support::inspect_command({"-u", "-h", dir, NAME}, dir));
}

// vesk_inspect -u's line for a file the upgrade would go through.
testing::AssertionResult would_be_upgraded(const support::Result &r)
{
	if (r.exit_code == 1 && r.err.empty() && r.out.starts_with(std::string(NAME) + ": format ") &&
	    r.out.ends_with(", would be upgraded\n"))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << support::describe(r);
}

// Its refusal, with a DETAIL that matches detail.
testing::AssertionResult refuses(const support::Result &r, const std::string &text,
				 const std::string &detail)
{
	const std::string head = "vesk_inspect: " + std::string(NAME) + ": " + text + " (";
	if (r.exit_code == 2 && r.out.empty() && r.err.starts_with(head) && r.err.ends_with(")\n") &&
	    std::regex_match(r.err.substr(head.size(), r.err.size() - head.size() - 2),
			     std::regex(detail)))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << support::describe(r) << "\nexpected " << text << " ("
					   << detail << ")";
}

// A file system of the case's with the file NAME in it: in an overlay's
// lower layer alone, elsewhere written through the mount.
using Make = std::unique_ptr<Mount> (*)(const Bytes &file);

template <typename Fs> std::unique_ptr<Mount> with(const Fs &fs, const Bytes &file)
{
	auto m = std::make_unique<Mount>(fs);
	if (m->unavailable().empty())
		support::write_file(m->file(NAME), file);
	return m;
}

std::unique_ptr<Mount> tmpfs(const Bytes &f) { return with(support::Tmpfs{"64m"}, f); }
// 128-byte inodes keep whole seconds.
std::unique_ptr<Mount> ext4_128(const Bytes &f)
{
	return with(support::Image{"ext4", 64, {"-q", "-I", "128"}}, f);
}
std::unique_ptr<Mount> exfat(const Bytes &f) { return with(support::ExfatFuse{64}, f); }
std::unique_ptr<Mount> fat_fuse(const Bytes &f) { return with(support::FatFuse{32}, f); }
std::unique_ptr<Mount> bindfs(const Bytes &f) { return with(support::Bindfs{}, f); }
std::unique_ptr<Mount> overlay(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"64m", false, {{NAME, f}}});
}
std::unique_ptr<Mount> fuse_overlay(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"64m", true, {{NAME, f}}});
}
// Copied up by a write through the overlay, as a file in use comes to be
// there: its inode number is still the lower file's.
std::unique_ptr<Mount> overlay_upper(const Bytes &f)
{
	auto m = overlay(f);
	if (m->unavailable().empty())
		support::write_file(m->file(NAME), f);
	return m;
}
// ntfs-3g links but cannot exchange; exfat-fuse does neither.
std::unique_ptr<Mount> ntfs_links(const Bytes &f) { return with(support::Ntfs3g{64}, f); }

struct stat stat_of(const std::string &path)
{
	struct stat st{};
	if (::stat(path.c_str(), &st) != 0)
		ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
	return st;
}

// Does the new file hold the original's data pages?
bool copied(const std::string &dir, const Bytes &original)
{
	const auto temporaries = support::temporaries(dir, NAME);
	if (temporaries.size() != 1)
		return false;
	const Bytes now = support::read_file(dir + "/" + temporaries[0]);
	return now.size() == original.size() &&
	       std::equal(now.begin() + PAGE, now.end(), original.begin() + PAGE);
}

// What lands in the window, on the file at path; "" when done, else why it
// cannot be done here.  other is a file of the same size with other bytes.
using Competitor = std::string (*)(const std::string &path, const Bytes &other);

std::string why_not(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

// As editors save: the new content under another name, renamed over.
std::string rename_over(const std::string &path, const Bytes &other)
{
	const std::string next = path + ".new";
	support::write_file(next, other);
	return ::rename(next.c_str(), path.c_str()) == 0 ? "" : why_not("rename");
}

// The same number of bytes, in place.
std::string write_in_place(const std::string &path, const Bytes &other)
{
	support::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
	if (!fd || ::pwrite(fd.get(), other.data(), other.size(), 0) != ssize_t(other.size()))
		return why_not("pwrite");
	return "";
}


std::string chmod_600(const std::string &path, const Bytes &)
{
	return ::chmod(path.c_str(), 0600) == 0 ? "" : why_not("chmod");
}

std::string chown_other(const std::string &path, const Bytes &)
{
	return ::chown(path.c_str(), support::USER_A, support::GROUP_B) == 0 ? "" : why_not("chown");
}

std::string set_attribute(const std::string &path, const Bytes &)
{
	return ::setxattr(path.c_str(), "user.saved-by", "editor", 6, 0) == 0 ? ""
									      : why_not("setxattr");
}

std::string set_acl(const std::string &path, const Bytes &)
{
	std::unique_ptr<std::remove_pointer_t<acl_t>, int (*)(void *)> acl(
		acl_from_text("u::rw-,u:65534:r--,g::r--,m::r--,o::r--"), acl_free);
	return acl && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) == 0
		       ? ""
		       : why_not("acl_set_file");
}

std::string no_dump_flag(const std::string &path, const Bytes &)
{
	support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	int flags = 0;
	if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
		return why_not("FS_IOC_GETFLAGS");
	flags |= FS_NODUMP_FL;
	return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0 ? "" : why_not("FS_IOC_SETFLAGS");
}

// The tool held at the new file's flush, before its last look at the
// original; at the exchange, after it (where the file system refuses the
// exchange, before the looks that come again); at the new meta page's
// write, after the data pages are copied.  Where the exchange is refused:
// at the link of the original under a second name, and at the rename over
// the name, after the last look at it.
const HoldAt before_last_check{"fsync", SYS_fsync};
const HoldAt at_the_exchange{"renameat2", SYS_renameat2};
const HoldAt after_the_copy{"pwrite64", SYS_pwrite64};
const HoldAt at_the_link{"linkat", SYS_linkat};
const HoldAt at_the_rename{"renameat", SYS_renameat};

struct WindowCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	HoldAt at;
	Competitor competitor;
	const char *detail; // the report's, after the text
	// The competitor acts on the file behind the mount (bindfs's
	// directory), whose opens the kernel does not see as opens of the
	// mount's file: the tool's lease cannot tell of them.
	bool behind = false;
};

void PrintTo(const WindowCase &c, std::ostream *os) { *os << c.name; }

class Window : public testing::TestWithParam<WindowCase> {};

// The upgrade meets the competitor: it refuses with VESK_CHANGED, and what
// the competitor left is what the name holds afterwards, bytes, inode,
// times and all it carries, with nothing beside it.
TEST_P(Window, TheCompetitorsChangeSurvives)
{
	const WindowCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const Bytes original = image(c.format, 64 * 1024), other = image(c.format, 64 * 1024, 2);
	ASSERT_EQ(original.size(), other.size());
	std::string why_again;
	for (int attempt = 0; attempt < 5; attempt++) {
		const auto fs = c.fs(original);
		if (!fs->unavailable().empty())
			GTEST_SKIP() << fs->unavailable();
		const std::string dir = fs->path(), path = fs->file(NAME);
		if (attempt == 0) {
			EXPECT_TRUE(would_be_upgraded(inspect_upgrade(dir)));
		}

		support::Held tool(upgrade_command(dir), c.at);
		ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
		if (c.at.call == after_the_copy.call) {
			ASSERT_TRUE(copied(dir, original)) << "held before the copy was done";
		}
		const std::string acted_on = c.behind ? fs->backing() + "/" + NAME : path;
		if (std::string why = c.competitor(acted_on, other); !why.empty())
			GTEST_SKIP() << "the competitor cannot act here: " << why;
		const State left = state_of(path);
		const bool in_time = tool.holding();
		const auto r = tool.wait();
		if (!in_time) {
			why_again = "the competitor came after the tool was let go";
			continue;
		}

		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, support::upgrade_report(NAME, CHANGED, c.detail));
		EXPECT_EQ(state_of(path), left);
		EXPECT_EQ(entries(dir), only_the_file);
		return;
	}
	FAIL() << "in 5 tries: " << why_again;
}

const std::string took = std::string("another file took the name ") + NAME + " during the upgrade";
const std::string written = std::string(NAME) + " was written to during the upgrade";
const std::string owner_or_mode =
	std::string(NAME) + "'s owner, group or mode changed during the upgrade";
const std::string attributes =
	std::string(NAME) + "'s extended attributes, ACL or flags changed during the upgrade";
const std::string attributes_before =
	std::string(NAME) + "'s attributes changed during the upgrade (its change time moved)";
const std::string took_back = took + PUT_BACK, written_back = written + PUT_BACK,
		  owner_back = owner_or_mode + PUT_BACK, attributes_back = attributes + PUT_BACK;

const WindowCase window_cases[] = {
	// Where the name is looked at before the swap, and where the exchange
	// brings out another file, or the original changed.
	{"renamed_over_before_the_last_check", tmpfs, 1, before_last_check, rename_over,
	 took.c_str()},
	{"renamed_over_at_the_exchange", tmpfs, 1, at_the_exchange, rename_over, took_back.c_str()},
	{"renamed_over_at_the_exchange_format2", tmpfs, 2, at_the_exchange, rename_over,
	 took_back.c_str()},
	{"chmod_at_the_exchange", tmpfs, 1, at_the_exchange, chmod_600, owner_back.c_str()},
	{"chown_at_the_exchange", tmpfs, 2, at_the_exchange, chown_other, owner_back.c_str()},
	{"setfattr_at_the_exchange", tmpfs, 1, at_the_exchange, set_attribute,
	 attributes_back.c_str()},
	{"setfacl_at_the_exchange", tmpfs, 1, at_the_exchange, set_acl, attributes_back.c_str()},
	{"chattr_at_the_exchange", tmpfs, 1, at_the_exchange, no_dump_flag,
	 attributes_back.c_str()},
	// A file in an overlay's upper layer takes the exchange, which copies
	// nothing up there.
	{"overlay_upper_renamed_over_at_the_exchange", overlay_upper, 1, at_the_exchange,
	 rename_over, took_back.c_str()},
	{"overlay_upper_chmod_at_the_exchange", overlay_upper, 1, at_the_exchange, chmod_600,
	 owner_back.c_str()},
	{"overlay_upper_chown_at_the_exchange", overlay_upper, 2, at_the_exchange, chown_other,
	 owner_back.c_str()},
	{"overlay_upper_setfattr_at_the_exchange", overlay_upper, 1, at_the_exchange, set_attribute,
	 attributes_back.c_str()},
	{"overlay_upper_setfacl_at_the_exchange", overlay_upper, 1, at_the_exchange, set_acl,
	 attributes_back.c_str()},
	// Where the exchange is refused, the name is looked at again after it;
	// where the file system links, the original keeps a second name across
	// the rename, and what changed in the instant before it is put back.
	// (ntfs-3g shows every file 0777 and keeps no chmod.)
	{"ntfs_renamed_over_at_the_refused_exchange", ntfs_links, 1, at_the_exchange, rename_over,
	 took.c_str()},
	{"ntfs_setfattr_at_the_refused_exchange", ntfs_links, 2, at_the_exchange, set_attribute,
	 attributes_before.c_str()},
	{"ntfs_renamed_over_at_the_link", ntfs_links, 2, at_the_link, rename_over, took.c_str()},
	{"ntfs_setfattr_at_the_link", ntfs_links, 1, at_the_link, set_attribute,
	 attributes_back.c_str()},
	{"ntfs_setfattr_at_the_rename", ntfs_links, 2, at_the_rename, set_attribute,
	 attributes_back.c_str()},
	// An original only in the lower layer: a change copies it up, and the
	// lower file's times never move.
	{"overlay_renamed_over_before_the_last_check", overlay, 1, before_last_check, rename_over,
	 took.c_str()},
	{"overlay_chmod_before_the_last_check", overlay, 2, before_last_check, chmod_600,
	 owner_or_mode.c_str()},
	{"overlay_setfattr_before_the_last_check", overlay, 1, before_last_check, set_attribute,
	 attributes_before.c_str()},
	{"exfat_renamed_over_before_the_last_check", exfat, 1, before_last_check, rename_over,
	 took.c_str()},
	// No exchange and no link: the name is looked at again after the
	// refused exchange, just before the rename.
	{"exfat_renamed_over_at_the_refused_exchange", exfat, 2, at_the_exchange, rename_over,
	 took.c_str()},
	{"fat_renamed_over_at_the_refused_exchange", fat_fuse, 1, at_the_exchange, rename_over,
	 took.c_str()},
	// Where the lease cannot see the writer, the file is looked at again.
	{"bindfs_written_behind_it_before_the_last_check", bindfs, 1, before_last_check,
	 write_in_place, written.c_str(), true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Window, testing::ValuesIn(window_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

std::unique_ptr<Mount> ext4(const Bytes &f) { return with(support::Image{"ext4", 64, {"-q"}}, f); }
std::unique_ptr<Mount> xfs(const Bytes &f) { return with(support::Image{"xfs", 300, {"-q"}}, f); }
std::unique_ptr<Mount> btrfs(const Bytes &f)
{
	return with(support::Image{"btrfs", 256, {"-q"}}, f);
}

// An open for writing made while the tool is held, past its lease and
// before its swap: the open waits on the lease, the tool stops (putting the
// original back where it had exchanged it) and lets the lease go, and the
// writer's open and write then land on the original at its name.  No signal
// reaches the tool for the broken lease.
struct OpenCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	HoldAt at;
	bool exchanged = false; // held where it swaps before its look, and so puts the original back
	// Held in the rename's own instant through FUSE, whose nodes are names:
	// the writer's open may find the original's node gone with the name
	// it was looked up by (ENOENT), the original then untouched at it.
	bool open_may_fail = false;
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenedForWriting : public testing::TestWithParam<OpenCase> {};

TEST_P(OpenedForWriting, TheWriterLandsOnTheFileAtTheName)
{
	const OpenCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const Bytes original = image(c.format, 64 * 1024);
	Bytes after_the_write = original;
	after_the_write[2000] = after_the_write[2001] = 'z';
	std::string why_again;
	for (int attempt = 0; attempt < 5; attempt++) {
		const auto fs = c.fs(original);
		if (!fs->unavailable().empty())
			GTEST_SKIP() << fs->unavailable();
		const std::string dir = fs->path(), path = fs->file(NAME);
		const ino_t ino = stat_of(path).st_ino;

		support::Held tool(upgrade_command(dir), c.at);
		ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
		int wrote = -1;
		std::thread writer([&] {
			support::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
			wrote = fd ? static_cast<int>(::pwrite(fd.get(), "zz", 2, 2000)) : -errno;
		});
		const bool waits = support::wait_until([&] { return support::lease_breaking(path); });
		const bool in_time = tool.holding();
		const auto r = tool.wait();
		writer.join();
		// Under load the writer may come only after the tool went on.
		if (!in_time) {
			why_again = "the writer came after the tool was let go";
			continue;
		}
		ASSERT_TRUE(waits) << "the writer's open did not wait on a lease";

		EXPECT_EQ(r.term_signal, 0) << support::describe(r);
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, support::upgrade_report(NAME, CHANGED,
							 std::string("another process opened ") + NAME +
								 " for writing during the upgrade" +
								 (c.exchanged ? PUT_BACK : "")));
		EXPECT_EQ(stat_of(path).st_ino, ino);
		if (c.open_may_fail && wrote == -ENOENT) {
			EXPECT_EQ(support::read_file(path), original);
		} else {
			EXPECT_EQ(wrote, 2);
			EXPECT_EQ(support::read_file(path), after_the_write);
		}
		EXPECT_EQ(entries(dir), only_the_file);
		return;
	}
	FAIL() << "in 5 tries: " << why_again;
}

// The lease's third call silences its break (F_SETOWN), after the lease:
// a writer in that instant must not end the tool.
#ifdef SYS_fcntl64
const HoldAt before_the_lease_is_silenced{"fcntl64", SYS_fcntl64, 3};
#else
const HoldAt before_the_lease_is_silenced{"fcntl", SYS_fcntl, 3};
#endif

const OpenCase open_cases[] = {
	{"tmpfs_before_the_lease_is_silenced", tmpfs, 1, before_the_lease_is_silenced},
	{"tmpfs_before_the_last_check", tmpfs, 1, before_last_check},
	{"tmpfs_at_the_exchange", tmpfs, 1, at_the_exchange, true},
	// Format 2's data pages go by the kernel's copy, which reads nothing.
	{"tmpfs_after_the_copy", tmpfs, 2, after_the_copy},
	{"ext4_at_the_exchange", ext4, 1, at_the_exchange, true},
	// Whole seconds, where only the lease sees a write in the same one.
	{"ext4_128_before_the_last_check", ext4_128, 1, before_last_check},
	{"ext4_128_after_the_copy", ext4_128, 2, after_the_copy},
	{"xfs_at_the_exchange", xfs, 1, at_the_exchange, true},
	{"btrfs_at_the_exchange", btrfs, 2, at_the_exchange, true},
	// Through FUSE the kernel gives leases too, and sees the opens made
	// through the mount.
	{"exfat_before_the_last_check", exfat, 1, before_last_check},
	{"bindfs_before_the_last_check", bindfs, 1, before_last_check},
	// An original only in the lower layer, which the writer's open copies
	// up.
	{"overlay_before_the_last_check", overlay, 1, before_last_check},
	{"fuse_overlay_before_the_last_check", fuse_overlay, 1, before_last_check},
	// Where the exchange is refused: the look after it, and where the file
	// system links, the look at the original's second name after the
	// rename, which puts it back.
	{"bindfs_at_the_refused_exchange", bindfs, 1, at_the_exchange},
	{"exfat_at_the_refused_exchange", exfat, 1, at_the_exchange},
	{"ntfs_at_the_refused_exchange", ntfs_links, 1, at_the_exchange},
	// A file in an overlay's upper layer takes the exchange.
	{"overlay_upper_at_the_exchange", overlay_upper, 1, at_the_exchange, true},
	{"ntfs_at_the_link", ntfs_links, 1, at_the_link},
	{"ntfs_at_the_rename", ntfs_links, 1, at_the_rename, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenedForWriting, testing::ValuesIn(open_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A writer that held the file open before the upgrade, by a descriptor or
// by a shared writable mapping whose descriptor is closed, is refused
// before anything is written, and vesk_inspect -u says so first, on every
// file system that gives leases.  Where /proc shows the mapping under
// another device than the file's (btrfs, an overlay), its holder goes
// unnamed.
struct HeldOpenCase {
	const char *name;
	Make fs;
	bool mapped;
	bool named = true;
};

void PrintTo(const HeldOpenCase &c, std::ostream *os) { *os << c.name; }

class HeldOpen : public testing::TestWithParam<HeldOpenCase> {};

TEST_P(HeldOpen, IsRefusedBeforeAnythingIsWritten)
{
	const HeldOpenCase &c = GetParam();
	const auto fs = c.fs(image(1, 64 * 1024));
	if (!fs->unavailable().empty())
		GTEST_SKIP() << fs->unavailable();
	const std::string dir = fs->path(), path = fs->file(NAME);
	const auto before = support::snapshot(path);
	support::OpenWriter writer(path, c.mapped);
	ASSERT_EQ(writer.unavailable(), "");

	const std::string in_use = "database file is in use by another process";
	const std::string detail = (c.named ? support::this_process() : "another process") +
				   " has " + NAME + " open for writing";
	const auto inspected = inspect_upgrade(dir);
	EXPECT_EQ(inspected.exit_code, 2) << support::describe(inspected);
	EXPECT_EQ(inspected.err,
		  std::string("vesk_inspect: ") + NAME + ": " + in_use + " (" + detail + ")\n");
	const auto r = support::run(upgrade_command(dir));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report(NAME, in_use.c_str(), detail));
	EXPECT_EQ(support::snapshot(path), before);
	EXPECT_EQ(entries(dir), only_the_file);
}

const HeldOpenCase held_open_cases[] = {
	{"tmpfs_descriptor", tmpfs, false},
	{"tmpfs_mapping", tmpfs, true},
	{"ext4_descriptor", ext4, false},
	{"ext4_mapping", ext4, true},
	{"xfs_descriptor", xfs, false},
	{"xfs_mapping", xfs, true},
	{"btrfs_descriptor", btrfs, false},
	{"btrfs_mapping", btrfs, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, HeldOpen, testing::ValuesIn(held_open_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Those of the case but the file, in a file system's places besides the
// mount: an overlay's upper layer, the directory behind bindfs or sshfs.
std::vector<std::string> besides(const Mount &m, const std::vector<std::string> &names)
{
	std::vector<std::string> others;
	for (const std::string &dir : {m.upper(), m.backing()}) {
		if (dir.empty() || (!m.upper().empty() && dir == m.backing()))
			continue; // an overlay's lower layer is never written
		for (const std::string &name : entries(dir))
			if (std::find(names.begin(), names.end(), name) == names.end())
				others.push_back(dir + "/" + name);
	}
	return others;
}

std::string quoted(const std::string &text) { return support::quoted_for_regex(text); }

// Refusals that come before anything is written, and that vesk_inspect -u
// gives too: a file system that hides what a file carries, and one without
// room for the new file (where space cannot be reserved, and where the
// swap would need room of its own).
struct RefusalCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	std::size_t bytes; // the file's size, about
	int error;
	// The report's DETAIL, and vesk_inspect's, as regular expressions in
	// which {dir} is the directory, quoted.
	const char *detail, *inspect_detail;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

std::string with_dir(std::string pattern, const std::string &dir)
{
	for (std::size_t at; (at = pattern.find("{dir}")) != std::string::npos;)
		pattern.replace(at, 5, quoted(dir));
	return pattern;
}

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, ComesBeforeAnythingIsWrittenAndInspectSaysIt)
{
	const RefusalCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const Bytes original = image(c.format, c.bytes);
	const auto fs = c.fs(original);
	if (!fs->unavailable().empty())
		GTEST_SKIP() << fs->unavailable();
	const std::string dir = fs->path(), path = fs->file(NAME);
	const State before = state_of(path);
	const std::string text = std::strerror(c.error);

	EXPECT_TRUE(refuses(inspect_upgrade(dir), text, with_dir(c.inspect_detail, dir)));
	int writes = -1;
	const auto r = support::run_counting_writes(upgrade_command(dir), writes);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_TRUE(support::report_matches(r.err, NAME, text, with_dir(c.detail, dir))) << r.err;
	EXPECT_EQ(writes, 0) << "data was written before the refusal";
	EXPECT_EQ(state_of(path), before);
	EXPECT_EQ(entries(dir), only_the_file);
	EXPECT_EQ(besides(*fs, only_the_file), std::vector<std::string>{});
}

std::unique_ptr<Mount> sshfs(const Bytes &f) { return with(support::Sshfs{}, f); }
// Listing attributes fails there with ENOTSUP, as on sshfs.
std::unique_ptr<Mount> bindfs_without_attributes(const Bytes &f)
{
	return with(support::Bindfs{{"--xattr-none"}}, f);
}
std::unique_ptr<Mount> small_exfat(const Bytes &f) { return with(support::ExfatFuse{16}, f); }
std::unique_ptr<Mount> small_ntfs(const Bytes &f) { return with(support::Ntfs3g{16}, f); }
std::unique_ptr<Mount> overlay_with_a_small_upper(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"1m", false, {{NAME, f}}});
}
// fuse-overlayfs copies a lower file up to rename another over it.
std::unique_ptr<Mount> fuse_overlay_with_room_for_one_copy(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"3m", true, {{NAME, f}}});
}

constexpr const char *HIDES = "the file system of {dir} \\(fuse\\.sshfs\\) does not show the "
			      "extended attributes, ACL and flags a\\.vesk may carry, which the "
			      "new file would lose";
constexpr const char *HIDES_FUSE = "the file system of {dir} \\(fuse\\) does not show the "
				   "extended attributes, ACL and flags a\\.vesk may carry, which "
				   "the new file would lose";
constexpr const char *RESERVING =
	"reserving [0-9]+ bytes for the new file \\.a\\.vesk\\.vesk-upgrade\\.[A-Za-z0-9]{6}";
constexpr const char *RESERVING_IN = "reserving [0-9]+ bytes for the new file in {dir}";
constexpr const char *COPY_UP = "the swap copies a\\.vesk up whole before it replaces it, which "
				"needs [0-9]+ bytes more than are free";

const RefusalCase refusal_cases[] = {
	{"sshfs_hides_attributes", sshfs, 1, 64 * 1024, EOPNOTSUPP, HIDES, HIDES},
	{"bindfs_without_attributes", bindfs_without_attributes, 2, 64 * 1024, EOPNOTSUPP,
	 HIDES_FUSE, HIDES_FUSE},
	// No fallocate there: the free space is compared instead.
	{"exfat_without_room", small_exfat, 1, 10 << 20, ENOSPC, RESERVING, RESERVING_IN},
	{"ntfs_without_room", small_ntfs, 2, 10 << 20, ENOSPC, RESERVING, RESERVING_IN},
	{"overlay_upper_without_room_for_the_new_file", overlay_with_a_small_upper, 2, 2 << 20,
	 ENOSPC, RESERVING, RESERVING_IN},
	{"fuse_overlay_upper_without_room_for_the_copy_up", fuse_overlay_with_room_for_one_copy, 2,
	 2 << 20, ENOSPC, COPY_UP, COPY_UP},
};

INSTANTIATE_TEST_SUITE_P(Cases, Refusal, testing::ValuesIn(refusal_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Upgrades that these file systems used to spoil, and now go through
// with everything the file carries, as vesk_inspect -u said they would.
struct SuccessCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	std::size_t bytes;
	// Gives the original what the case is about; "" or why it cannot.
	std::string (*prepare)(const Mount &m) = nullptr;
	// What the case is about, looked at afterwards.
	void (*then)(const Mount &m, const Bytes &original) = nullptr;
};

void PrintTo(const SuccessCase &c, std::ostream *os) { *os << c.name; }

class Success : public testing::TestWithParam<SuccessCase> {};

TEST_P(Success, KeepsEverythingAsInspectSaid)
{
	const SuccessCase &c = GetParam();
	const auto records = records_of(c.bytes);
	const Bytes original = fixture::encode(fixture::make(c.format, PAGE, records));
	const auto fs = c.fs(original);
	if (!fs->unavailable().empty())
		GTEST_SKIP() << fs->unavailable();
	const std::string dir = fs->path(), path = fs->file(NAME);
	if (c.prepare) {
		if (std::string why = c.prepare(*fs); !why.empty())
			GTEST_SKIP() << "cannot set up the original here: " << why;
	}
	const support::Carried before = support::carried(path);

	EXPECT_TRUE(would_be_upgraded(inspect_upgrade(dir)));
	const auto r = support::run(upgrade_command(dir));
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(support::check_upgraded(path, records, 0), "");
	EXPECT_EQ(support::carried(path), before);
	EXPECT_EQ(entries(dir), only_the_file);
	EXPECT_EQ(besides(*fs, only_the_file), std::vector<std::string>{});
	if (c.then)
		c.then(*fs, original);
}

// Read-only, hidden and archive: the bits of the file's DOS attributes,
// which ntfs-3g keeps but does not list.
const std::string dos_attributes("\x00\x00\x00\x23", 4);
constexpr const char *NTFS_ATTRIB = "system.ntfs_attrib_be";

std::unique_ptr<Mount> ntfs(const Bytes &f) { return with(support::Ntfs3g{64}, f); }
std::unique_ptr<Mount> exfat_fuse(const Bytes &f) { return with(support::ExfatFuse{64}, f); }
// The owner and group that every file shows, whatever the backing file's.
std::unique_ptr<Mount> bindfs_forcing_the_owner(const Bytes &f)
{
	return with(support::Bindfs{{"--force-user=4242", "--force-group=4242"}}, f);
}
std::unique_ptr<Mount> overlay_with_room_for_one_copy(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"3m", false, {{NAME, f}}});
}
std::unique_ptr<Mount> fuse_overlay_with_room_for_two(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"6m", true, {{NAME, f}}});
}

std::string get_attribute(const std::string &path, const char *name)
{
	char value[256];
	const ssize_t len = ::getxattr(path.c_str(), name, value, sizeof value);
	return len < 0 ? why_not(name) : std::string(value, static_cast<std::size_t>(len));
}

const SuccessCase success_cases[] = {
	{"ntfs_dos_attributes", ntfs, 1, 64 * 1024,
	 [](const Mount &m) {
		 const std::string path = m.file(NAME);
		 return ::setxattr(path.c_str(), NTFS_ATTRIB, dos_attributes.data(),
				   dos_attributes.size(), 0) == 0
				? ""
				: why_not(NTFS_ATTRIB);
	 },
	 [](const Mount &m, const Bytes &) {
		 EXPECT_EQ(get_attribute(m.file(NAME), NTFS_ATTRIB), dos_attributes);
	 }},
	// No attributes can be listed there, and none can be held.
	{"exfat", exfat_fuse, 2, 64 * 1024},
	{"fat", fat_fuse, 1, 64 * 1024},
	// The backing file is root's, 0600: nothing the new file shows already
	// is set, so bindfs passes no change of owner on.
	{"bindfs_forced_owner", bindfs_forcing_the_owner, 1, 64 * 1024,
	 [](const Mount &m) {
		 const std::string path = m.backing() + "/" + NAME;
		 return ::chown(path.c_str(), 0, 0) == 0 && ::chmod(path.c_str(), 0600) == 0
				? ""
				: why_not("chown");
	 },
	 [](const Mount &m, const Bytes &) {
		 const struct stat behind = stat_of(m.backing() + "/" + NAME),
				   shown = stat_of(m.file(NAME));
		 EXPECT_EQ(behind.st_uid, 0u);
		 EXPECT_EQ(behind.st_gid, 0u);
		 EXPECT_EQ(behind.st_mode & 07777, 0600u);
		 EXPECT_EQ(shown.st_uid, 4242u);
	 }},
	// The swap is a rename, which copies nothing up: room for the new file
	// is enough.
	{"overlay_upper_with_room_for_one_copy", overlay_with_room_for_one_copy, 2, 2 << 20, nullptr,
	 [](const Mount &m, const Bytes &original) {
		 EXPECT_EQ(support::read_file(m.backing() + "/" + NAME), original);
		 EXPECT_EQ(entries(m.upper()), only_the_file);
	 }},
	{"fuse_overlay_upper_with_room_for_two", fuse_overlay_with_room_for_two, 1, 2 << 20, nullptr,
	 [](const Mount &m, const Bytes &original) {
		 EXPECT_EQ(support::read_file(m.backing() + "/" + NAME), original);
		 EXPECT_EQ(entries(m.upper()), only_the_file);
	 }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Success, testing::ValuesIn(success_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Where the file system hides what a file may carry, vesk_upgrade_tree
// refuses the file as vesk_upgrade does, and upgrades it only at the
// caller's word that what is hidden may go (which -n foretells): the new
// file gets the owner, group and mode the file system shows, on both sides.
// Its duplicates are not sorted, so the word must reach the plain retry
// that follows the sorted try too.
TEST(HiddenAttributes, GoOnlyAtTheCallersWord)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "giving the file to another user needs root";
	auto records = records_of(64 * 1024);
	records.insert(records.begin() + 11, {records[10].key, ""});
	const auto fs = sshfs(fixture::encode(fixture::make(1, PAGE, records)));
	if (!fs->unavailable().empty())
		GTEST_SKIP() << fs->unavailable();
	const std::string dir = fs->path(), path = fs->file(NAME);
	// Not what a new file would get of itself.
	ASSERT_EQ(::chown(path.c_str(), 4242, 4243), 0) << why_not("chown");
	ASSERT_EQ(::chmod(path.c_str(), 0640), 0) << why_not("chmod");
	const State before = state_of(path);
	const auto tree = [&](std::vector<std::string> args) {
		args.insert(args.begin(), "-v");
		args.insert(args.end(), {"--", path});
		return support::run(support::tree_command(args, dir));
	};
	const auto first_line = [](const std::string &out) { return out.substr(0, out.find('\n')); };
	const std::regex refusal("refused " + quoted(path) + ": " + quoted(std::strerror(EOPNOTSUPP)) +
				 " \\(" + with_dir(HIDES, dir) + "\\)");
	const std::string upgraded = "upgraded " + path + ": format 1 to 3, duplicates not sorted";

	for (const std::vector<std::string> &plain : {std::vector<std::string>{}, {"-n"}}) {
		SCOPED_TRACE(plain.empty() ? "run" : "plan");
		const auto r = tree(plain);
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_TRUE(std::regex_match(first_line(r.out), refusal)) << r.out;
		EXPECT_EQ(state_of(path), before);
	}
	auto r = tree({"-n", "--drop-hidden-attributes"});
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(first_line(r.out), upgraded);
	EXPECT_EQ(state_of(path), before);
	EXPECT_EQ(entries(dir), only_the_file);

	r = tree({"--drop-hidden-attributes"});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(first_line(r.out), upgraded);
	EXPECT_EQ(support::check_upgraded(path, records, 0), "");
	for (const std::string &side : {path, fs->backing() + "/" + NAME}) {
		SCOPED_TRACE(side);
		const struct stat st = stat_of(side);
		EXPECT_EQ(st.st_uid, 4242u);
		EXPECT_EQ(st.st_gid, 4243u);
		EXPECT_EQ(st.st_mode & 07777, 0640u);
	}
	EXPECT_EQ(entries(dir), only_the_file);
	EXPECT_EQ(besides(*fs, only_the_file), std::vector<std::string>{});
}

// A file mounted over the name (as containers have their files) stays
// whatever is done to the directory: refused at once, nothing written.
TEST(MountPoint, FileMountedOverTheNameIsRefusedAtOnce)
{
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	support::Scratch top;
	const std::string dir = top.file("dir"), elsewhere = top.file("elsewhere.vesk");
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	const std::string path = dir + "/" + NAME;
	support::write_file(path, image(1, 64 * 1024, 2));
	support::write_file(elsewhere, image(1, 64 * 1024));
	// Seen by this test process and its children only.
	if (::unshare(CLONE_NEWNS) != 0 ||
	    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "private mount namespace: " << std::strerror(errno);
	ASSERT_EQ(::mount(elsewhere.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0)
		<< std::strerror(errno);
	const State before = state_of(path);
	const std::string detail = "a\\.vesk is a mount point: the file mounted there cannot be "
				   "replaced";

	EXPECT_TRUE(refuses(inspect_upgrade(dir), std::strerror(EBUSY), detail));
	int writes = -1;
	const auto r = support::run_counting_writes(upgrade_command(dir), writes);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_TRUE(support::report_matches(r.err, NAME, std::strerror(EBUSY), detail)) << r.err;
	EXPECT_EQ(writes, 0) << "data was written before the refusal";
	EXPECT_EQ(state_of(path), before);
	EXPECT_EQ(entries(dir), only_the_file);
	::umount2(path.c_str(), MNT_DETACH);
}

// Upgrades and checks killed at any moment leave at most one file beside
// the original (and, where the swap is a rename, the original's second
// name); the next upgrade removes what was left before it reserves its
// room, on a tmpfs that holds the file and one copy but not a leftover
// besides, and nothing but the file is left.
struct KillCase {
	const char *name;
	bool check; // vesk_inspect -u, else vesk_upgrade
	std::uint32_t format;
	HoldAt at;
	std::vector<const char *> tags; // of the leftovers' names, in their order
	bool swapped = false; // the name holds the new file already
	Make fs = nullptr;    // the tmpfs, else this
};

void PrintTo(const KillCase &c, std::ostream *os) { *os << c.name; }

class Killed : public testing::TestWithParam<KillCase> {};

TEST_P(Killed, TheNextUpgradeRemovesWhatWasLeft)
{
	const KillCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const auto records = records_of(1 << 20);
	const Bytes original = fixture::encode(fixture::make(c.format, PAGE, records));
	const auto fs = c.fs != nullptr
				? c.fs(original)
				: with(support::Tmpfs{std::to_string(original.size() * 5 / 2 / 1024) + "k"},
				       original);
	if (!fs->unavailable().empty())
		GTEST_SKIP() << fs->unavailable();
	const std::string dir = fs->path(), path = fs->file(NAME);

	const support::Command command =
		c.check ? support::inspect_command({"-u", "-h", dir, NAME}, dir) : upgrade_command(dir);
	support::Held run(command, c.at, std::chrono::seconds(30));
	ASSERT_TRUE(run.reached()) << support::describe(run.wait());
	ASSERT_TRUE(run.kill());
	run.wait();

	const auto names = entries(dir);
	ASSERT_EQ(names.size(), c.tags.size() + 1) << testing::PrintToString(names);
	EXPECT_EQ(names.back(), NAME);
	for (std::size_t i = 0; i < c.tags.size(); i++)
		EXPECT_TRUE(std::regex_match(names[i], std::regex("\\.a\\.vesk\\." + std::string(c.tags[i]) +
								  "\\.[A-Za-z0-9]{6}")))
			<< names[i];
	if (c.check) {
		const struct stat probe = stat_of(dir + "/" + names[0]);
		EXPECT_LE(probe.st_size, off_t(PAGE));
		EXPECT_LE(probe.st_blocks * 512, off_t(PAGE)) << "the probe took room";
	}
	// The verdict, and after it each leftover, named as one the next
	// upgrade removes.
	auto verdict = inspect_upgrade(dir);
	std::size_t at = verdict.out.find('\n') + 1;
	const std::string leftover_lines = verdict.out.substr(at);
	verdict.out.resize(at);
	std::istringstream lines(leftover_lines);
	std::string line;
	for (std::size_t i = 0; i < c.tags.size(); i++) {
		std::getline(lines, line);
		EXPECT_TRUE(line.starts_with(std::string(NAME) + ": leftover " + names[i] + ": ") &&
			    line.ends_with(" bytes; the next upgrade removes it"))
			<< leftover_lines;
	}
	EXPECT_FALSE(std::getline(lines, line)) << leftover_lines;
	if (c.swapped) {
		EXPECT_EQ(verdict.exit_code, 0) << support::describe(verdict);
		EXPECT_TRUE(verdict.out.ends_with(", current\n")) << verdict.out;
	} else {
		EXPECT_TRUE(would_be_upgraded(verdict));
	}

	const auto r = support::run(upgrade_command(dir));
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(entries(dir), only_the_file);
	EXPECT_EQ(support::check_upgraded(path, records, 0), "");
}

const KillCase kill_cases[] = {
	// Its room reserved, its data on the way.
	{"upgrade_while_copying", false, 2, {"copy_file_range", SYS_copy_file_range}, {"vesk-upgrade"}},
	{"upgrade_while_writing", false, 1, {"pwrite64", SYS_pwrite64, 2}, {"vesk-upgrade"}},
	{"upgrade_before_the_swap", false, 2, at_the_exchange, {"vesk-upgrade"}},
	// The original is under the temporary name.
	{"upgrade_after_the_exchange", false, 1, {"unlinkat", SYS_unlinkat}, {"vesk-upgrade"}, true},
	{"check_before_its_probe_is_removed", true, 2, {"unlinkat", SYS_unlinkat}, {"vesk-check"}},
	{"check_of_format1_before_its_probe_is_removed", true, 1, {"unlinkat", SYS_unlinkat},
	 {"vesk-check"}},
	// Where the exchange is refused: the original linked under its second
	// name and the new file beside it, and after the rename the original
	// under that name alone.
	{"upgrade_at_the_link", false, 2, at_the_link, {"vesk-upgrade"}, false, ntfs_links},
	{"upgrade_before_the_rename", false, 1, at_the_rename, {"vesk-old", "vesk-upgrade"}, false,
	 ntfs_links},
	{"upgrade_after_the_rename", false, 2, {"unlinkat", SYS_unlinkat}, {"vesk-old"}, true,
	 ntfs_links},
	// Neither an exchange nor a link: the new file alone.
	{"upgrade_before_the_rename_without_a_link", false, 1, at_the_rename, {"vesk-upgrade"},
	 false, exfat},
};

INSTANTIATE_TEST_SUITE_P(Cases, Killed, testing::ValuesIn(kill_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// --- Shared storage -----------------------------------------------------

// A GlusterFS volume mounted on two hosts: the upgrade runs on one, A, and
// the other program acts on the other, B, where no lease of A's reaches and
// the exchange is refused, so that the rename's own checks and the
// original's second name are all that stand between B's change and its
// loss.
using support::Gluster;

// Long enough past B's act for A's caches to have let go of what they saw
// before it.
constexpr std::chrono::milliseconds SHARED_HOLD = Gluster::STALE + std::chrono::seconds(1);

struct SharedWindowCase {
	const char *name;
	std::uint32_t format;
	HoldAt at;
	Competitor competitor;
	const char *detail;
};

void PrintTo(const SharedWindowCase &c, std::ostream *os) { *os << c.name; }

class SharedWindow : public testing::TestWithParam<SharedWindowCase> {};

TEST_P(SharedWindow, TheOtherHostsChangeSurvives)
{
	const SharedWindowCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const Bytes original = image(c.format, 64 * 1024), other = image(c.format, 64 * 1024, 2);
	const Gluster g;
	if (!g.unavailable().empty())
		GTEST_SKIP() << g.unavailable();
	const std::string on_a = g.a() + "/" + NAME, on_b = g.b() + "/" + NAME;
	support::write_file(on_a, original);

	support::Held tool(upgrade_command(g.a()), c.at, SHARED_HOLD);
	ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
	ASSERT_EQ(c.competitor(on_b, other), "");
	const State left = state_of(on_b);
	ASSERT_TRUE(tool.holding()) << "the competitor came after the tool was let go";
	const auto r = tool.wait();

	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report(NAME, CHANGED, c.detail));
	std::this_thread::sleep_for(Gluster::STALE);
	EXPECT_EQ(state_of(on_b), left);
	EXPECT_EQ(state_of(on_a), left);
	EXPECT_EQ(entries(g.a()), only_the_file);
}

// Held at the new file's flush, before the last look; at the exchange the
// volume refuses; at the original's second name; at the rename.  The name
// is looked at once, before the link: what that look cannot see (the
// volume's change time does not move with an extended attribute), and what
// comes after it, shows under the second name after the rename and is put
// back.  (A file renamed over the name in the instant of the rename itself
// is replaced by it: only an exchange would bring it out.)
const SharedWindowCase shared_window_cases[] = {
	{"written_before_the_last_check", 1, before_last_check, write_in_place, written.c_str()},
	{"renamed_over_before_the_last_check", 2, before_last_check, rename_over, took.c_str()},
	{"chmod_before_the_last_check", 1, before_last_check, chmod_600, owner_or_mode.c_str()},
	{"setfattr_before_the_last_check", 2, before_last_check, set_attribute,
	 attributes_back.c_str()},
	{"written_at_the_refused_exchange", 2, at_the_exchange, write_in_place, written.c_str()},
	{"renamed_over_at_the_refused_exchange", 1, at_the_exchange, rename_over, took.c_str()},
	{"chmod_at_the_refused_exchange", 2, at_the_exchange, chmod_600, owner_or_mode.c_str()},
	{"setfattr_at_the_refused_exchange", 1, at_the_exchange, set_attribute,
	 attributes_back.c_str()},
	{"written_at_the_link", 1, at_the_link, write_in_place, written_back.c_str()},
	// The link is to whatever held the name: not the original.
	{"renamed_over_at_the_link", 2, at_the_link, rename_over, took.c_str()},
	{"chmod_at_the_link", 1, at_the_link, chmod_600, owner_back.c_str()},
	{"setfattr_at_the_link", 2, at_the_link, set_attribute, attributes_back.c_str()},
	{"written_at_the_rename", 2, at_the_rename, write_in_place, written_back.c_str()},
	{"chmod_at_the_rename", 1, at_the_rename, chmod_600, owner_back.c_str()},
	{"setfattr_at_the_rename", 2, at_the_rename, set_attribute, attributes_back.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedWindow, testing::ValuesIn(shared_window_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

constexpr const char *IN_USE = "database file is in use by another process";

// B's lock, of either kind, reaches A through the volume: A's upgrade and
// check are refused, the holder unnamed (it is on another host), and nothing
// is touched; once B lets go, A's upgrade goes through.
struct SharedLockCase {
	const char *name;
	int (*lock)(int fd); // 0 where it took the lock
};

void PrintTo(const SharedLockCase &c, std::ostream *os) { *os << c.name; }

class SharedLock : public testing::TestWithParam<SharedLockCase> {};

TEST_P(SharedLock, TheOtherHostsLockKeepsTheUpgradeOff)
{
	const SharedLockCase &c = GetParam();
	const auto records = records_of(64 * 1024);
	const Gluster g;
	if (!g.unavailable().empty())
		GTEST_SKIP() << g.unavailable();
	const std::string on_a = g.a() + "/" + NAME, on_b = g.b() + "/" + NAME;
	support::write_file(on_a, fixture::encode(fixture::make(1, PAGE, records)));
	const State before = state_of(on_a);
	support::Fd held(::open(on_b.c_str(), O_RDWR | O_CLOEXEC));
	ASSERT_TRUE(held) << std::strerror(errno);
	ASSERT_EQ(c.lock(held.get()), 0) << std::strerror(errno);

	const auto check = inspect_upgrade(g.a());
	EXPECT_EQ(check.exit_code, 2) << support::describe(check);
	EXPECT_EQ(check.err, "vesk_inspect: " + std::string(NAME) + ": " + IN_USE + "\n");
	const auto r = support::run(upgrade_command(g.a()));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report(NAME, IN_USE));
	EXPECT_EQ(state_of(on_a), before);
	EXPECT_EQ(entries(g.a()), only_the_file);

	held.reset();
	const auto after = support::run(upgrade_command(g.a()));
	EXPECT_EQ(after.exit_code, 0) << support::describe(after);
	EXPECT_EQ(support::check_upgraded(on_a, records, 0), "");
}

const SharedLockCase shared_lock_cases[] = {
	{"flock", [](int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }},
	{"posix_lock",
	 [](int fd) {
		 struct flock whole{};
		 whole.l_type = F_WRLCK;
		 whole.l_whence = SEEK_SET;
		 return ::fcntl(fd, F_SETLK, &whole);
	 }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedLock, testing::ValuesIn(shared_lock_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// The tree tool on A goes past the file B holds locked and upgrades the
// others.
TEST(SharedTree, TheFileTheOtherHostLocksIsRefusedTheOthersUpgraded)
{
	const Gluster g;
	if (!g.unavailable().empty())
		GTEST_SKIP() << g.unavailable();
	const std::string shop = g.a() + "/shop";
	ASSERT_EQ(::mkdir(shop.c_str(), 0755), 0) << std::strerror(errno);
	const auto one = records_of(64 * 1024, 1), two = records_of(64 * 1024, 2);
	support::write_file(shop + "/one.vesk", fixture::encode(fixture::make(1, PAGE, one)));
	support::write_file(shop + "/two.vesk", fixture::encode(fixture::make(2, PAGE, two)));
	support::write_file(shop + "/locked.vesk", image(1, 64 * 1024, 3));
	const State before = state_of(shop + "/locked.vesk");
	const std::string locked_on_b = g.b() + "/shop/locked.vesk";
	const support::Fd held(::open(locked_on_b.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(held) << std::strerror(errno);
	ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

	const auto r = support::run(support::tree_command({"shop"}, g.a()));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_NE(r.out.find("refused shop/locked.vesk: " + std::string(IN_USE) + "\n"),
		  std::string::npos)
		<< r.out;
	// The upgrade of format 1 sorts the duplicates, and says so.
	EXPECT_EQ(support::check_upgraded(shop + "/one.vesk", one, fixture::FLAG_DUPS_SORTED), "");
	EXPECT_EQ(support::check_upgraded(shop + "/two.vesk", two, 0), "");
	EXPECT_EQ(state_of(shop + "/locked.vesk"), before);
	EXPECT_EQ(entries(shop), (std::vector<std::string>{"locked.vesk", "one.vesk", "two.vesk"}));
}

// A host that mounts the volume without ACLs lists the ACL a file has and
// cannot read it: there the check and the upgrade refuse before anything is
// written, where a copy would show the ACL's mask as the group's bits.
TEST(SharedAcl, AHostWithoutAclsRefusesAFileThatHasOne)
{
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const Gluster g(false);
	if (!g.unavailable().empty())
		GTEST_SKIP() << g.unavailable();
	const std::string on_a = g.a() + "/" + NAME, on_b = g.b() + "/" + NAME;
	support::write_file(on_a, image(2, 64 * 1024));
	ASSERT_EQ(set_acl(on_b, {}), "");
	std::this_thread::sleep_for(Gluster::STALE);
	const State before = state_of(on_b);
	const std::string text = std::strerror(EOPNOTSUPP);
	const std::string detail = "reading the extended attributes of a\\.vesk";

	EXPECT_TRUE(refuses(inspect_upgrade(g.a()), text, detail));
	int writes = -1;
	const auto r = support::run_counting_writes(upgrade_command(g.a()), writes);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_TRUE(support::report_matches(r.err, NAME, text, detail)) << r.err;
	EXPECT_EQ(writes, 0) << "data was written before the refusal";
	EXPECT_EQ(state_of(on_b), before);
	EXPECT_EQ(entries(g.a()), only_the_file);
}

// A's upgrade killed at each step: B's check sees what it left, and says
// that the next upgrade removes it; B's upgrade does, and goes through.
struct SharedKillCase {
	const char *name;
	std::uint32_t format;
	HoldAt at;
	std::vector<const char *> tags; // of the leftovers' names, in their order
	bool swapped = false;           // the name holds the new file already
};

void PrintTo(const SharedKillCase &c, std::ostream *os) { *os << c.name; }

class SharedKilled : public testing::TestWithParam<SharedKillCase> {};

TEST_P(SharedKilled, TheOtherHostsUpgradeRemovesWhatWasLeft)
{
	const SharedKillCase &c = GetParam();
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const auto records = records_of(1 << 20);
	const Gluster g;
	if (!g.unavailable().empty())
		GTEST_SKIP() << g.unavailable();
	const std::string on_b = g.b() + "/" + NAME;
	support::write_file(g.a() + "/" + NAME,
			    fixture::encode(fixture::make(c.format, PAGE, records)));

	support::Held run(upgrade_command(g.a()), c.at, std::chrono::seconds(30));
	ASSERT_TRUE(run.reached()) << support::describe(run.wait());
	ASSERT_TRUE(run.kill());
	run.wait();

	auto leftovers = entries(g.b());
	ASSERT_EQ(leftovers.size(), c.tags.size() + 1) << testing::PrintToString(leftovers);
	EXPECT_EQ(leftovers.back(), NAME);
	leftovers.pop_back();
	for (std::size_t i = 0; i < c.tags.size(); i++)
		EXPECT_TRUE(std::regex_match(leftovers[i], std::regex("\\.a\\.vesk\\." +
								      std::string(c.tags[i]) +
								      "\\.[A-Za-z0-9]{6}")))
			<< leftovers[i];
	// A's locks go as its client learns that the process is gone.
	support::Result verdict;
	auto all_removable = [&] {
		verdict = inspect_upgrade(g.b());
		for (const std::string &name : leftovers) {
			const std::regex line("(^|\n)a\\.vesk: leftover " + quoted(name) +
					      ": [^\n]* bytes; the next upgrade removes it\n");
			if (!std::regex_search(verdict.out, line))
				return false;
		}
		return true;
	};
	EXPECT_TRUE(support::wait_until(all_removable)) << support::describe(verdict);
	verdict.out.resize(verdict.out.find('\n') + 1);
	if (c.swapped) {
		EXPECT_EQ(verdict.exit_code, 0) << support::describe(verdict);
		EXPECT_TRUE(verdict.out.ends_with(", current\n")) << verdict.out;
	} else {
		EXPECT_TRUE(would_be_upgraded(verdict));
	}

	const auto r = support::run(upgrade_command(g.b()));
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(entries(g.b()), only_the_file);
	EXPECT_EQ(support::check_upgraded(on_b, records, 0), "");
}

const SharedKillCase shared_kill_cases[] = {
	{"while_copying", 2, {"copy_file_range", SYS_copy_file_range}, {"vesk-upgrade"}},
	{"while_writing", 1, {"pwrite64", SYS_pwrite64, 2}, {"vesk-upgrade"}},
	{"at_the_refused_exchange", 2, at_the_exchange, {"vesk-upgrade"}},
	{"at_the_link", 1, at_the_link, {"vesk-upgrade"}},
	{"at_the_rename", 2, at_the_rename, {"vesk-old", "vesk-upgrade"}},
	// The name holds the new file, the original its second name still.
	{"after_the_rename", 1, {"unlinkat", SYS_unlinkat}, {"vesk-old"}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SharedKilled, testing::ValuesIn(shared_kill_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
