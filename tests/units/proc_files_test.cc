// What the library reads from /proc, read from files of the test's own in
// their place: who holds a file's lock (/proc/locks), and what the mount
// table says of the mount a file was reached through, whose fields the
// kernel escapes; and which file systems hold no attributes, told by the
// mount's type or by the boot sector of its device; and whether an
// overlay shows a file from its upper layer, looked up there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "fd.h"
#include "files.h"
#include "fs/io.h"
#include "fs/locks.h"
#include "fs/mounts.h"
#include "scratch.h"

namespace {

// The real calls, but the files of /proc named in place are opened from
// the scratch directory, and every descriptor is on mount `mount_id`.
class ProcFiles final : public vesk::IoWrapper {
public:
	ProcFiles() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~ProcFiles() override { vesk::set_io(previous_); }

	// Gives path the content text; a path given no content cannot be
	// opened.
	void put(const std::string &path, const std::string &text)
	{
		const std::string file = dir_.file(std::to_string(in_place_.size()));
		support::write_file(file, support::Bytes(text.begin(), text.end()));
		in_place_[path] = file;
	}
	void hide(const std::string &path) { in_place_[path] = ""; }

	std::uint64_t mount_id_of = 0;
	int mount_id_code = 0;
	// A read of a file in place from this offset on fails.
	off_t fails_from = -1;

	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override
	{
		const auto it = in_place_.find(path);
		if (it == in_place_.end())
			return IoWrapper::open(dirfd, path, flags, mode, resolve, fd);
		if (it->second.empty())
			return EACCES;
		const int code = IoWrapper::open(AT_FDCWD, it->second.c_str(), flags, mode, resolve, fd);
		if (code == 0)
			opened_.push_back(fd);
		return code;
	}
	int pread(int fd, void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		if (fails_from >= 0 && off >= fails_from &&
		    std::find(opened_.begin(), opened_.end(), fd) != opened_.end())
			return EIO;
		return IoWrapper::pread(fd, buf, len, off, done);
	}
	int mount_id(int, std::uint64_t &id) override
	{
		id = mount_id_of;
		return mount_id_code;
	}

private:
	support::Scratch dir_;
	std::map<std::string, std::string> in_place_;
	std::vector<int> opened_;
	vesk::Io *previous_;
};

struct stat file_at(unsigned major_, unsigned minor_, ino_t ino)
{
	struct stat st{};
	st.st_dev = ::makedev(major_, minor_);
	st.st_ino = ino;
	return st;
}

// Lines of /proc/locks for other files, some 50 bytes each.
std::string others(int lines)
{
	std::string text;
	for (int i = 0; i < lines; i++) {
		char line[80];
		std::snprintf(line, sizeof line, "%d: FLOCK  ADVISORY  WRITE %d fd:01:%d 0 EOF\n", i + 1,
			      100000 + i, 50000 + i);
		text += line;
	}
	return text;
}

const std::string HELD = "9: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF\n";

TEST(LockHolder, IsTheProcessOfTheFilesLine)
{
	const struct {
		const char *name;
		std::string locks;
		const char *comm; // nullptr: /proc/4711/comm cannot be read
		std::string holder;
		bool fails_midway = false; // the table's read fails after its first part
	} cases[] = {
		{"named", HELD, "backup\n", "process 4711 (backup)"},
		{"name_without_a_line_break", HELD, "backup", "process 4711 (backup)"},
		{"no_name", HELD, nullptr, "process 4711"},
		{"empty_name", HELD, "", "process 4711"},
		// A lock waiting for the file is no holder; nor is one whose
		// process the kernel does not say (an open file description's
		// lock).
		{"waiting_and_unknown_ones_passed_over",
		 "8: FLOCK  ADVISORY  WRITE 4711 fd:01:1234567 0 EOF\n"
		 "8: -> FLOCK  ADVISORY  WRITE 5000 fd:01:1234567 0 EOF\n"
		 "7: OFDLCK ADVISORY  WRITE -1 fd:01:1234567 0 EOF\n",
		 "backup\n", "process 4711 (backup)"},
		{"only_waiting_and_unknown",
		 "8: -> FLOCK  ADVISORY  WRITE 5000 fd:01:1234567 0 EOF\n"
		 "7: OFDLCK ADVISORY  WRITE -1 fd:01:1234567 0 EOF\n",
		 "backup\n", ""},
		// 0 is a process in a pid namespace the reader cannot see; 1 is
		// one like any other (a container's first).
		{"holder_unseen", "1: FLOCK  ADVISORY  WRITE 0 fd:01:1234567 0 EOF\n", "backup\n", ""},
		{"holder_first", "1: FLOCK  ADVISORY  WRITE 1 fd:01:1234567 0 EOF\n", "backup\n",
		 "process 1 (other)"},
		{"same_inode_on_other_devices",
		 "1: FLOCK  ADVISORY  WRITE 10 fe:01:1234567 0 EOF\n"
		 "2: FLOCK  ADVISORY  WRITE 11 fd:02:1234567 0 EOF\n"
		 "3: FLOCK  ADVISORY  WRITE 12 fd:01:1234568 0 EOF\n",
		 "backup\n", ""},
		// Read whole, however many locks the system holds.
		{"past_the_first_read", others(2000) + HELD, "backup\n", "process 4711 (backup)"},
		{"table_unreadable", "", "backup\n", ""},
		// What cannot be read whole names nobody.
		{"table_that_cannot_be_read_whole", HELD + others(2000), "backup\n", "", true},
	};
	const struct stat st = file_at(0xfd, 1, 1234567);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProcFiles proc;
		if (c.locks.empty())
			proc.hide("/proc/locks");
		else
			proc.put("/proc/locks", c.locks);
		for (int pid : {0, 1, 10, 11, 12, 5000})
			proc.put("/proc/" + std::to_string(pid) + "/comm", "other\n");
		if (c.comm != nullptr)
			proc.put("/proc/4711/comm", c.comm);
		else
			proc.hide("/proc/4711/comm");
		if (c.fails_midway)
			proc.fails_from = 1;
		EXPECT_EQ(vesk::lock_holder(st), c.holder);
	}
}

// "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": the
// optional fields end at the lone "-".
TEST(MountOf, IsTheLineOfTheMountsId)
{
	const std::string line =
		"700000 35 98:0 / /srv rw,noatime master:1 shared:2 - ext4 /dev/sda1 rw\n";
	const struct {
		const char *name;
		std::string table; // "" cannot be read
		int mount_id_code;
		int code;
		vesk::Mount mount = {};
		bool fails_midway = false;
	} cases[] = {
		{"found", "20 1 8:1 / / rw - xfs /dev/sdb rw\n" + line, 0, 0, {"ext4", "/dev/sda1"}},
		{"without_optional_fields", "700000 35 98:0 / /srv rw - fuse.sshfs host:/a rw\n", 0, 0,
		 {"fuse.sshfs", "host:/a"}},
		// A space, a tab, a newline and a backslash are three octal digits
		// after a backslash; other backslashes are themselves.
		{"escaped",
		 "700000 35 0:5 / /m rw - fuse.my\\040fs /dev/a\\011b\\012c\\134d\\x\\091\\008\\912\\-12\\12 rw\n",
		 0, 0, {"fuse.my fs", "/dev/a\tb\nc\\d\\x\\091\\008\\912\\-12\\12"}},
		{"escaped_at_the_end", "700000 35 0:5 / /m rw - fuse.fs /dev/a\\040 rw\n", 0, 0,
		 {"fuse.fs", "/dev/a "}},
		{"past_the_first_read", others(2000) + line, 0, 0, {"ext4", "/dev/sda1"}},
		{"not_in_the_table", "20 1 8:1 / / rw - xfs /dev/sdb rw\n", 0, ENOENT},
		{"line_without_a_number_passed_over", "x y\n" + line, 0, 0, {"ext4", "/dev/sda1"}},
		{"line_cut_short", "700000 35 98:0 / /srv rw master:1\n", 0, EIO},
		{"line_without_a_source", "700000 35 98:0 / /srv rw - ext4\n", 0, EIO},
		{"table_unreadable", "", 0, EACCES},
		{"table_that_cannot_be_read_whole", line + others(2000), 0, EIO, {}, true},
		{"mount_unknown", line, ENOSYS, ENOSYS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ProcFiles proc;
		if (c.table.empty())
			proc.hide("/proc/self/mountinfo");
		else
			proc.put("/proc/self/mountinfo", c.table);
		proc.mount_id_of = 700000;
		proc.mount_id_code = c.mount_id_code;
		if (c.fails_midway)
			proc.fails_from = 1;
		vesk::Mount mount;
		EXPECT_EQ(vesk::mount_of(0, mount), c.code);
		if (c.code == 0) {
			EXPECT_EQ(mount.type, c.mount.type);
			EXPECT_EQ(mount.source, c.mount.source);
		}
	}
}

TEST(MountOf, GivesTheRootThePointAndTheFileSystemsOptions)
{
	ProcFiles proc;
	proc.put("/proc/self/mountinfo",
		 "700000 35 0:50 /sub /srv/a\\040b rw - overlay overlay "
		 "rw,lowerdir=/l,upperdir=/u\\054v,workdir=/w\n");
	proc.mount_id_of = 700000;
	vesk::Mount mount;
	ASSERT_EQ(vesk::mount_of(0, mount), 0);
	EXPECT_EQ(mount.root, "/sub");
	EXPECT_EQ(mount.point, "/srv/a b");
	EXPECT_EQ(mount.options, "rw,lowerdir=/l,upperdir=/u\\054v,workdir=/w");
}

// The directory stands for the overlay's (its path less the mount point,
// under the mount's root), and the upper layer is a directory of the
// test's: the file is there where a file of its name is, with the same
// size, times, owner and mode.
TEST(UpperLayer, IsWhereTheUpperDirectoryHoldsTheFileAsItIsShown)
{
	support::Scratch dir;
	const std::string merged = dir.file("merged"), upper = dir.file("up,per");
	for (const std::string &d : {merged, merged + "/sub", upper, upper + "/inner",
				     upper + "/inner/sub"})
		ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
	support::write_file(upper + "/inner/sub/f", support::Bytes{'u', 'p'});
	support::write_file(upper + "/inner/sub/other", support::Bytes{'u', 'p'});
	const support::Fd sub(::open((merged + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	ASSERT_TRUE(sub);
	struct stat shown{};
	ASSERT_EQ(::stat((upper + "/inner/sub/f").c_str(), &shown), 0);
	// As the table writes the option: the comma escaped.
	const std::string upper_option = "upperdir=" + dir.path() + "/up\\054per";
	const vesk::Mount m{"overlay", "overlay", "/inner", merged,
			    "rw,lowerdir=/nowhere," + upper_option + ",workdir=/w"};
	EXPECT_TRUE(vesk::in_upper_layer(m, sub.get(), "f", shown));
	EXPECT_FALSE(vesk::in_upper_layer(m, sub.get(), "missing", shown));
	struct stat other = shown;
	other.st_size++;
	EXPECT_FALSE(vesk::in_upper_layer(m, sub.get(), "f", other)) << "another size";
	other = shown;
	other.st_ctim.tv_nsec ^= 1;
	EXPECT_FALSE(vesk::in_upper_layer(m, sub.get(), "f", other)) << "another change time";
	other = shown;
	other.st_mode ^= 0020;
	EXPECT_FALSE(vesk::in_upper_layer(m, sub.get(), "f", other)) << "another mode";
	vesk::Mount without = m;
	without.options = "rw,lowerdir=/a:/b";
	EXPECT_FALSE(vesk::in_upper_layer(without, sub.get(), "f", shown)) << "no upper layer";
	vesk::Mount elsewhere = m;
	elsewhere.point = merged + "x";
	EXPECT_FALSE(vesk::in_upper_layer(elsewhere, sub.get(), "f", shown)) << "another point";
	vesk::Mount fuse = m;
	fuse.type = "fuse.fuse-overlayfs";
	EXPECT_FALSE(vesk::in_upper_layer(fuse, sub.get(), "f", shown)) << "not the kernel's";
}

// A boot sector of 512 bytes that says name at offset at.
support::Bytes boot_sector(std::size_t at, const std::string &name, bool signed_ = true)
{
	support::Bytes sector(512, 0);
	std::copy(name.begin(), name.end(), sector.begin() + at);
	if (signed_) {
		sector[510] = 0x55;
		sector[511] = 0xaa;
	}
	return sector;
}

TEST(HoldsNoAttributes, FatAndExfatByTypeOrBootSector)
{
	support::Scratch dir;
	const struct {
		const char *name;
		support::Bytes device; // for fuseblk; empty: none there
		bool none;
	} devices[] = {
		{"exfat", boot_sector(3, "EXFAT   "), true},
		{"fat12", boot_sector(54, "FAT12   "), true},
		{"fat16", boot_sector(54, "FAT16   "), true},
		{"fat32", boot_sector(82, "FAT32   "), true},
		{"ntfs", boot_sector(3, "NTFS    "), false},
		{"fat32_unsigned", boot_sector(82, "FAT32   ", false), false},
		{"fat32_half_signed", [] {
			 auto s = boot_sector(82, "FAT32   ");
			 s[511] = 0;
			 return s;
		 }(), false},
		{"short", support::Bytes(100, 0x55), false},
		{"missing", {}, false},
		{"unreadable", {}, false},
	};
	for (const auto &d : devices) {
		SCOPED_TRACE(d.name);
		const std::string device = dir.file(d.name);
		if (!d.device.empty())
			support::write_file(device, d.device);
		if (std::string(d.name) == "unreadable") {
			ASSERT_EQ(::mkdir(device.c_str(), 0755), 0); // opened, but not read
		}
		EXPECT_EQ(vesk::holds_no_attributes({"fuseblk", device}), d.none);
		EXPECT_FALSE(vesk::holds_no_attributes({"fuseblk.ntfs", device}));
	}
	for (const char *type : {"vfat", "msdos", "exfat", "fuse.fusefat", "fuse.exfat", "fuseblk.exfat",
				 "fuse.vfat", "fuseblk.vfat"})
		EXPECT_TRUE(vesk::holds_no_attributes({type, "/dev/null"})) << type;
	for (const char *type : {"ext4", "fuse.sshfs", "fuseblk.ntfs", "ntfs3", "fuse", "vfat2"})
		EXPECT_FALSE(vesk::holds_no_attributes({type, "/dev/null"})) << type;
}

} // namespace
