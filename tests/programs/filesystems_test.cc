// vesk_upgrade and vesk_inspect on the file systems users keep their files
// on (tmpfs, ext4 with second-granular times, exFAT, NTFS, bindfs, sshfs,
// overlays in the kernel and through FUSE), with a competitor that renames
// over the file, writes it or changes what it carries in the instant the
// tool is held in; and what runs killed at any moment leave for the next.
#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/acl.h>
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
#include <thread>

#include "fd.h"
#include "files.h"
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

// vesk_inspect -u's line for a file the upgrade would go through, or its
// refusal.
testing::AssertionResult would_be_upgraded(const support::Result &r)
{
	if (r.exit_code == 1 && r.err.empty() && r.out.starts_with(std::string(NAME) + ": format ") &&
	    r.out.ends_with(", would be upgraded\n"))
		return testing::AssertionSuccess();
	return testing::AssertionFailure() << support::describe(r);
}

[[maybe_unused]] testing::AssertionResult refuses(const support::Result &r, const std::string &text,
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
std::unique_ptr<Mount> overlay(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"64m", false, {{NAME, f}}});
}
std::unique_ptr<Mount> fuse_overlay(const Bytes &f)
{
	return std::make_unique<Mount>(support::Overlay{"64m", true, {{NAME, f}}});
}

// Waits for the early part of a second: a file written then and written
// again within the next few hundred milliseconds keeps its time where the
// file system keeps whole seconds.
void start_of_a_second()
{
	for (;;) {
		struct timespec now;
		::clock_gettime(CLOCK_REALTIME, &now);
		if (now.tv_nsec >= 50'000'000 && now.tv_nsec < 150'000'000)
			return;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

bool same_times(const struct stat &a, const struct stat &b)
{
	return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
	       a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
	       a.st_size == b.st_size;
}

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
// original; at the exchange, after it; at the new meta page's write, after
// the data pages are copied.
const HoldAt before_last_check{"fsync", SYS_fsync};
const HoldAt at_the_exchange{"renameat2", SYS_renameat2};
const HoldAt after_the_copy{"pwrite64", SYS_pwrite64};

struct WindowCase {
	const char *name;
	Make fs;
	std::uint32_t format;
	HoldAt at;
	Competitor competitor;
	const char *detail; // the report's, after the text
	// The file system keeps whole seconds: the case means something only
	// where the competitor left the times as they were.
	bool same_times = false;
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
		if (c.same_times) {
			start_of_a_second();
			support::write_file(path, original);
		}
		const struct stat before = stat_of(path);

		support::Held tool(upgrade_command(dir), c.at);
		ASSERT_TRUE(tool.reached()) << support::describe(tool.wait());
		if (c.at.call == after_the_copy.call) {
			ASSERT_TRUE(copied(dir, original)) << "held before the copy was done";
		}
		if (std::string why = c.competitor(path, other); !why.empty())
			GTEST_SKIP() << "the competitor cannot act here: " << why;
		const State left = state_of(path);
		const bool in_time = tool.holding();
		const bool times_kept = same_times(before, stat_of(path));
		const auto r = tool.wait();
		if (!in_time) {
			why_again = "the competitor came after the tool was let go";
			continue;
		}
		if (c.same_times && !times_kept) {
			why_again = "the competitor's write moved the file's times";
			continue;
		}

		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, support::upgrade_report(NAME, CHANGED, c.detail));
		EXPECT_EQ(state_of(path), left);
		EXPECT_EQ(entries(dir), only_the_file);
		return;
	}
	if (c.same_times && why_again.find("times") != std::string::npos)
		GTEST_SKIP() << "in 5 tries: " << why_again;
	FAIL() << "in 5 tries: " << why_again;
}

const std::string took = std::string("another file took the name ") + NAME + " during the upgrade";
const std::string written = std::string(NAME) + " was written to during the upgrade";
const std::string owner_or_mode =
	std::string(NAME) + "'s owner, group or mode changed during the upgrade";
const std::string attributes =
	std::string(NAME) + "'s extended attributes, ACL or flags changed during the upgrade";
const std::string bytes_unseen =
	std::string(NAME) + "'s bytes changed during the upgrade, its times did not show it";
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
	{"written_at_the_exchange", tmpfs, 1, at_the_exchange, write_in_place,
	 written_back.c_str()},
	{"chmod_at_the_exchange", tmpfs, 1, at_the_exchange, chmod_600, owner_back.c_str()},
	{"chown_at_the_exchange", tmpfs, 2, at_the_exchange, chown_other, owner_back.c_str()},
	{"setfattr_at_the_exchange", tmpfs, 1, at_the_exchange, set_attribute,
	 attributes_back.c_str()},
	{"setfacl_at_the_exchange", tmpfs, 1, at_the_exchange, set_acl, attributes_back.c_str()},
	{"chattr_at_the_exchange", tmpfs, 1, at_the_exchange, no_dump_flag,
	 attributes_back.c_str()},
	// An original only in the lower layer: a change copies it up, and the
	// lower file's times never move.
	{"overlay_written_before_the_last_check", overlay, 1, before_last_check, write_in_place,
	 written.c_str()},
	{"overlay_renamed_over_before_the_last_check", overlay, 1, before_last_check, rename_over,
	 took.c_str()},
	{"overlay_chmod_before_the_last_check", overlay, 2, before_last_check, chmod_600,
	 owner_or_mode.c_str()},
	{"overlay_setfattr_before_the_last_check", overlay, 1, before_last_check, set_attribute,
	 attributes.c_str()},
	{"fuse_overlay_written_before_the_last_check", fuse_overlay, 1, before_last_check,
	 write_in_place, written.c_str()},
	// Times that cannot show a write in the same second: the bytes do.
	{"exfat_written_in_the_same_second", exfat, 1, before_last_check, write_in_place,
	 bytes_unseen.c_str(), true},
	{"exfat_renamed_over_before_the_last_check", exfat, 1, before_last_check, rename_over,
	 took.c_str()},
	{"ext4_128_written_in_the_same_second", ext4_128, 1, before_last_check, write_in_place,
	 bytes_unseen.c_str(), true},
	// Format 2's data pages are copied, not read: a write after the copy
	// is in neither the copy nor, where the bytes are summed from the
	// original after it, the sum they are checked against.
	{"ext4_128_written_after_the_copy", ext4_128, 2, after_the_copy, write_in_place,
	 bytes_unseen.c_str(), true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Window, testing::ValuesIn(window_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
