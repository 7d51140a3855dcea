// A FUSE file system as the seam shows one, on the scratch directory: what
// the upgrade makes of its type in the mount table, of attributes it will
// not list (and of the caller's word that they may go), and of one it
// keeps without listing it; and that the check of the upgrade says the same.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using vesk::Call;

constexpr const char *NTFS = "system.ntfs_attrib_be";

// The real calls, but every file system says it is FUSE's; the mount
// table is `table` (none where it is empty), the attributes are listed
// only where `lists`, and the original keeps `ntfs` unlisted, which a
// new file is given, or refused, by set_code.
class Fuse final : public vesk::IoWrapper {
public:
	Fuse(const std::string &original, const support::Scratch &dir)
		: IoWrapper(vesk::posix_io()), original_(support::stat_of(original).st_ino),
		  table_(dir.file("mountinfo")), previous_(vesk::set_io(this))
	{
	}
	~Fuse() override { vesk::set_io(previous_); }

	bool lists = true;
	std::string ntfs;
	int set_code = 0;
	int exchanges = 0, renames = 0, sets = 0;

	// The table's line for the mount of path, of type.
	void mount_table(const std::string &path, const std::string &type)
	{
		support::Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
		std::uint64_t id = 0;
		ASSERT_EQ(IoWrapper::mount_id(fd.get(), id), 0);
		const std::string line = std::to_string(id) + " 1 0:99 / " + path + " rw - " + type +
					 " /dev/fuse rw\n";
		support::write_file(table_, support::Bytes(line.begin(), line.end()));
		readable_ = true;
	}

	int fstatfs(int fd, struct statfs &st) override
	{
		const int code = IoWrapper::fstatfs(fd, st);
		if (code == 0)
			st.f_type = FUSE_SUPER_MAGIC;
		return code;
	}
	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override
	{
		if (std::string(path) != "/proc/self/mountinfo")
			return IoWrapper::open(dirfd, path, flags, mode, resolve, fd);
		return readable_ ? IoWrapper::open(AT_FDCWD, table_.c_str(), flags, mode, resolve, fd)
				 : EACCES;
	}
	int list_xattrs(int fd, std::string &names) override
	{
		return lists ? IoWrapper::list_xattrs(fd, names) : EOPNOTSUPP;
	}
	int get_xattr(int fd, const char *name, std::string &value) override
	{
		if (std::string(name) != NTFS)
			return IoWrapper::get_xattr(fd, name, value);
		struct stat st;
		if (::fstat(fd, &st) != 0)
			return errno;
		const auto it = given_.find(st.st_ino);
		if (st.st_ino == original_ && !ntfs.empty())
			value = ntfs;
		else if (it != given_.end())
			value = it->second;
		else
			return ENODATA;
		return 0;
	}
	int set_xattr(int fd, const char *name, const std::string &value) override
	{
		if (std::string(name) != NTFS)
			return IoWrapper::set_xattr(fd, name, value);
		sets++;
		struct stat st;
		if (set_code == 0 && ::fstat(fd, &st) == 0)
			given_[st.st_ino] = value;
		return set_code;
	}
	int exchange(int olddir, const char *oldname, int newdir, const char *newname) override
	{
		exchanges++;
		return IoWrapper::exchange(olddir, oldname, newdir, newname);
	}
	int rename(int olddir, const char *oldname, int newdir, const char *newname,
		   unsigned flags) override
	{
		renames++;
		return IoWrapper::rename(olddir, oldname, newdir, newname, flags);
	}

private:
	ino_t original_;
	std::string table_;
	bool readable_ = false;
	std::map<ino_t, std::string> given_; // to the new files
	vesk::Io *previous_;
};

struct Case {
	const char *name;
	std::function<void(Fuse &, const std::string &dir)> set_up;
	int code;
	const char *detail; // where it fails; {dir} stands for the directory
	int exchanges, renames;
	std::uint32_t flags = 0; // the upgrade's
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case cases[] = {
	// What the file may carry cannot be seen, nor where: refused, saying
	// so without a type.
	{"attributes_hidden_on_a_mount_that_cannot_be_told",
	 [](Fuse &fs, const std::string &) { fs.lists = false; }, EOPNOTSUPP,
	 "the file system of {dir} does not show the extended attributes, ACL and flags db may "
	 "carry, which the new file would lose",
	 0, 0},
	{"attributes_hidden_on_a_mount_of_a_type",
	 [](Fuse &fs, const std::string &dir) {
		 fs.lists = false;
		 fs.mount_table(dir, "fuse.sshfs");
	 },
	 EOPNOTSUPP,
	 "the file system of {dir} (fuse.sshfs) does not show the extended attributes, ACL and "
	 "flags db may carry, which the new file would lose",
	 0, 0},
	// At the caller's word what cannot be seen may go: the new file gets
	// what is shown.
	{"attributes_hidden_dropped_at_the_callers_word",
	 [](Fuse &fs, const std::string &dir) {
		 fs.lists = false;
		 fs.mount_table(dir, "fuse.sshfs");
	 },
	 0, "", 1, 0, VESK_UPGRADE_DROP_HIDDEN},
	{"attributes_hidden_where_the_mount_cannot_be_told_dropped",
	 [](Fuse &fs, const std::string &) { fs.lists = false; }, 0, "", 1, 0,
	 VESK_UPGRADE_DROP_HIDDEN},
	// What is shown is carried whatever the word.
	{"attributes_shown_carried_at_the_word_too", [](Fuse &, const std::string &) {}, 0, "", 1, 0,
	 VESK_UPGRADE_DROP_HIDDEN},
	// A mount that cannot be told is taken for one that does not copy
	// up: the swap is the exchange, checked after it.
	{"mount_that_cannot_be_told_exchanges", [](Fuse &, const std::string &) {}, 0, "", 1, 0},
	{"overlay_through_fuse_renames",
	 [](Fuse &fs, const std::string &dir) { fs.mount_table(dir, "fuse.fuse-overlayfs"); }, 0,
	 "", 0, 1},
	{"unlisted_attribute_given",
	 [](Fuse &fs, const std::string &dir) {
		 fs.ntfs = "\x20";
		 fs.mount_table(dir, "fuseblk");
	 },
	 0, "", 1, 0},
	{"unlisted_attribute_given_at_the_word_too",
	 [](Fuse &fs, const std::string &dir) {
		 fs.ntfs = "\x20";
		 fs.mount_table(dir, "fuseblk");
	 },
	 0, "", 1, 0, VESK_UPGRADE_DROP_HIDDEN},
	{"unlisted_attribute_refused",
	 [](Fuse &fs, const std::string &dir) {
		 fs.ntfs = "\x20";
		 fs.set_code = EPERM;
		 fs.mount_table(dir, "fuseblk");
	 },
	 EPERM, "setting system.ntfs_attrib_be on the new file", 0, 0},
};

class OnFuse : public testing::TestWithParam<Case> {};

std::string detail_of(const vesk_db *db)
{
	const char *detail = vesk_db_detail(db);
	return detail != nullptr ? detail : "";
}

TEST_P(OnFuse, TheUpgradeKeepsWhatItCannotSee)
{
	const Case &c = GetParam();
	support::Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(100);
	const auto image = support::write_db(path, fixture::make(1, 512, recs));
	// Something to carry where it is seen, besides owner, group and mode
	// (all there is where the scratch file system keeps no user attributes).
	ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
	if (::setxattr(path.c_str(), "user.vesk-test", "kept", 4, 0) != 0) {
		ASSERT_EQ(errno, EOPNOTSUPP) << std::strerror(errno);
	}
	const support::Carried before = support::carried(path);
	support::Scratch table;
	support::Session s(dir.path());
	int checked, code, made = 0, exchanges, renames;
	std::string check_detail, ntfs_now;
	bool lists;
	{
		Fuse fs(path, table);
		c.set_up(fs, dir.path());
		checked = s.check(path, VESK_CHECK_UPGRADE | c.flags);
		check_detail = detail_of(s.db());
	}
	{
		Fuse fs(path, table);
		c.set_up(fs, dir.path());
		lists = fs.lists;
		code = s.upgrade(path, c.flags);
		exchanges = fs.exchanges;
		renames = fs.renames;
		made = fs.sets;
		support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
		fs.get_xattr(fd.get(), NTFS, ntfs_now);
	}
	EXPECT_EQ(checked, c.code) << "the check said " << strerrorname_np(checked);
	EXPECT_EQ(code, c.code) << s.report(code);
	EXPECT_EQ(exchanges, c.exchanges);
	EXPECT_EQ(renames, c.renames);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	if (c.code == 0) {
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		const support::Carried after = support::carried(path);
		EXPECT_EQ(after.uid, before.uid);
		EXPECT_EQ(after.gid, before.gid);
		EXPECT_EQ(after.mode, before.mode);
		if (lists) {
			EXPECT_EQ(after, before);
		}
		if (std::string(c.name).starts_with("unlisted_attribute_given")) {
			EXPECT_EQ(made, 1);
			EXPECT_EQ(ntfs_now, "\x20");
		}
		return;
	}
	EXPECT_EQ(support::read_file(path), image);
	std::string detail = c.detail;
	if (const auto at = detail.find("{dir}"); at != std::string::npos)
		detail.replace(at, 5, dir.path());
	EXPECT_EQ(detail_of(s.db()), detail);
	EXPECT_EQ(check_detail, detail);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnFuse, testing::ValuesIn(cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
