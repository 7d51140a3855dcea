#include "fs/space.h"

#include <linux/magic.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "fs/mount_ways.h"
#include "fs/sys.h"

namespace vesk {
namespace {

// The free space of a file system as a caller may take it, and what tells
// how a file takes it.
struct FreeSpace {
	unsigned long long free; // bytes this caller may take
	off_t block;		 // the unit a file takes them in
	std::uint32_t type;	 // statfs's f_type, whose magic numbers are 32 bits wide
};

off_t blocks_of(off_t bytes, off_t block)
{
	return (bytes + block - 1) / block;
}

// The levels of the tree that maps a file's extents on XFS, less its root
// in the inode: the blocks one reservation of XFS (one extent added) asks
// beside its data.  As XFS counts them for a block size: for the most
// extents a file may have, records of 16 bytes in blocks at least half
// full after a header of 72 bytes, under a root that holds 3.  XFS without
// large extent counts caps a file at 2^31 extents, not 2^48, and asks 2
// blocks fewer at 4 KiB (4, not 6): statfs does not tell them apart, so
// the bound is the larger.
off_t xfs_map_blocks(off_t block)
{
	const std::uint64_t per = static_cast<std::uint64_t>(block - 72) / 16 / 2;
	std::uint64_t n = blocks_of(off_t(1) << 48, off_t(per));
	off_t levels = 1;
	for (; n > 1; levels++)
		n = n <= 3 ? 1 : (n + per - 1) / per;
	return levels - 1;
}

// The blocks of the extent tree of a file of blocks on ext4.  An extent
// lies within a block group (8 blocks for each byte of its one bitmap
// block) and holds at most 32767 unwritten blocks; one more for a start
// inside a group.  The inode holds 4 extents, a tree block (block - 12) /
// 12, counted half full.  A file system whose free space lies scattered in
// small pieces makes more extents than this, and takes a tree block more
// for each (block - 12) / 24 of them: no bound short of one block in 40
// of the file holds there.
off_t ext4_tree_blocks(off_t blocks, off_t block)
{
	const off_t extent = std::min<off_t>(8 * block, 32767);
	const off_t per = (block - 12) / 24;
	off_t n = blocks_of(blocks, extent) + 1, tree = 0;
	while (n > 4) {
		n = blocks_of(n, per);
		tree += n;
	}
	return tree;
}

// What a file of bytes takes of the file system.
unsigned long long room_needed(const FreeSpace &fs, off_t bytes)
{
	if (bytes <= 0)
		return 0;
	off_t blocks = blocks_of(bytes, fs.block);
	if (fs.type == XFS_SUPER_MAGIC)
		blocks += xfs_map_blocks(fs.block);
	else if (fs.type == EXT4_SUPER_MAGIC)
		blocks += ext4_tree_blocks(blocks, fs.block);
	return static_cast<unsigned long long>(blocks) * static_cast<unsigned long long>(fs.block);
}

// The blocks ext4 keeps for itself (for converting what was reserved, or
// punching a hole, when nothing else is left), which not even root's
// writes may take: its reserved_clusters in /sys/fs/ext4, under the name
// of the device.  statfs counts them free for root.  known is false where
// the machine shows no such file (no /sys).
int ext4_kept_back(dev_t dev, unsigned long long &blocks, bool &known)
{
	known = false;
	const std::string name =
		"/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
	std::string target;
	int code = sys::readlink(AT_FDCWD, name.c_str(), target);
	const std::string path =
		"/sys/fs/ext4/" + target.substr(target.rfind('/') + 1) + "/reserved_clusters";
	Fd file;
	if (code == 0)
		code = sys::open(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0, file);
	if (code == ENOENT)
		return 0;
	if (code != 0)
		return code;
	char text[32];
	std::size_t got;
	if ((code = sys::pread_full(file.get(), reinterpret_cast<std::uint8_t *>(text),
				    sizeof text - 1, 0, got)))
		return code;
	text[got] = '\0';
	char *end;
	blocks = std::strtoull(text, &end, 10);
	known = end != text;
	return 0;
}

// What ext4_kept_back() said, kept for each file system, as it changes
// only when tuned; not_shown where /sys does not show it.
constexpr unsigned long long not_shown = ~0ULL;

MountKey ext4_key(dev_t dev)
{
	return {0, dev, EXT4_SUPER_MAGIC};
}

// The file at fd, looked at where no look was given, once.
int stat_once(int fd, const struct stat *&file, struct stat &own)
{
	if (file != nullptr)
		return 0;
	if (int code = sys::fstat(fd, own))
		return code;
	file = &own;
	return 0;
}

// fresh: look at what ext4 keeps back again, rather than take what was
// kept.  kept: the bytes of it counted, 0 where none was; cached: it was
// taken from an earlier look.
int free_space(int fd, const struct stat *&file, struct stat &own, uid_t owner, bool fresh,
	       FreeSpace &out, unsigned long long &kept, bool &cached)
{
	struct statvfs st;
	struct statfs fs;
	if (int code = sys::fstatvfs(fd, st))
		return code;
	if (int code = sys::fstatfs(fd, fs))
		return code;
	kept = 0;
	cached = false;
	out.block = static_cast<off_t>(st.f_frsize);
	out.type = static_cast<std::uint32_t>(fs.f_type);
	unsigned long long blocks = st.f_bavail;
	if (::geteuid() == 0 && owner == 0) {
		blocks = st.f_bfree;
		// btrfs counts its metadata's free space in f_bfree, where no
		// data goes.
		if (out.type == BTRFS_SUPER_MAGIC)
			blocks = st.f_bavail;
		else if (out.type == EXT4_SUPER_MAGIC) {
			if (int code = stat_once(fd, file, own))
				return code;
			const dev_t dev = file->st_dev;
			unsigned long long value = 0;
			cached = !fresh && known_value(ext4_key(dev), value);
			if (!cached) {
				bool known = false;
				if (int code = ext4_kept_back(dev, value, known))
					return code;
				if (!known)
					value = not_shown;
				learned_value(ext4_key(dev), value);
			}
			// Where they are not shown, all that ext4 keeps from
			// others is counted so, root's share with them.
			const bool counted = value != not_shown && value <= blocks;
			blocks = counted ? blocks - value : st.f_bavail;
			if (counted)
				kept = value * static_cast<unsigned long long>(out.block);
		}
	}
	out.free = blocks * static_cast<unsigned long long>(out.block);
	return 0;
}

} // namespace

Held Owner::holds(const struct stat &st) const
{
	const off_t bytes = static_cast<off_t>(st.st_blocks) * 512;
	return {st.st_uid == uid_ ? bytes : 0, st.st_gid == gid_ ? bytes : 0};
}

int Owner::look(int fd, const struct stat *&file, struct stat &own, std::uint32_t fs_type)
{
	if (looked_)
		return 0;
	looked_ = true;
	if (uid_ == 0)
		return 0;
	// The kernel holds a caller's own writes to the caller's quotas; the
	// new file's owner and group are given it afterwards, past them.
	const struct {
		int type;
		const char *whose;
		unsigned id;
		Way way;
		bool ask;
	} kinds[] = {
		{USRQUOTA, "uid", uid_, Way::user_quota, judged_ || ::geteuid() != uid_},
		{GRPQUOTA, "gid", gid_, Way::group_quota, judged_ || ::getegid() != gid_},
		// The new file is given the project after it is written.
		{PRJQUOTA, "project", project_, Way::project_quota,
		 project_ != 0 && (judged_ || ::geteuid() != uid_)},
	};
	for (const auto &k : kinds) {
		if (!k.ask)
			continue;
		if (int code = stat_once(fd, file, own))
			return code;
		// Quotas are the file system's, whichever mount reaches it.
		const MountKey fs{0, file->st_dev, static_cast<long>(fs_type)};
		if (known(fs, k.way) == Learned::fails)
			continue;
		struct dqblk q = {};
		int code = sys::quota(fd, k.type, k.id, q);
		// Only a caller's want of the right to see is not the file
		// system's.
		if (code == ENOSYS || code == ESRCH)
			learned(fs, k.way, false);
		if (sys::refused(Call::quota, code))
			continue;
		if (code != 0)
			return code;
		unsigned long long limit = q.dqb_bhardlimit * QIF_DQBLKSIZE;
		// Past its grace the soft limit holds as the hard one does.
		const unsigned long long soft = q.dqb_bsoftlimit * QIF_DQBLKSIZE;
		if (soft != 0 && q.dqb_btime != 0 &&
		    static_cast<std::uint64_t>(::time(nullptr)) >= q.dqb_btime &&
		    (limit == 0 || soft < limit))
			limit = soft;
		if (limit != 0)
			limits_[count_++] = {k.type, k.whose, k.id,
					     q.dqb_curspace < limit ? limit - q.dqb_curspace : 0};
	}
	return 0;
}

int has_room(int fd, Owner &owner, off_t bytes, off_t extra, bool &room, off_t copy, Held held,
	     const struct stat *file, off_t *block)
{
	struct stat own;
	FreeSpace fs;
	unsigned long long kept, needs = 0;
	for (bool fresh = false;; fresh = true) {
		bool cached;
		if (int code = free_space(fd, file, own, owner.uid(), fresh, fs, kept, cached))
			return code;
		needs = room_needed(fs, bytes) + room_needed(fs, copy);
		room = needs <= fs.free + static_cast<unsigned long long>(extra);
		// What ext4 keeps back was learned before, and may have been
		// tuned since: where the answer is no, or would be were it
		// twice as much, it is looked at again.
		if (!cached || needs + kept <= fs.free + static_cast<unsigned long long>(extra))
			break;
	}
	if (block != nullptr)
		*block = fs.block;
	owner.short_.clear();
	if (!room)
		return 0;
	if (int code = owner.look(fd, file, own, fs.type))
		return code;
	for (int i = 0; i < owner.count_; i++) {
		const Owner::Limit &l = owner.limits_[i];
		const off_t back = l.type == USRQUOTA	? held.by_uid
				   : l.type == GRPQUOTA ? held.by_gid
							: 0;
		const unsigned long long left = l.left + static_cast<unsigned long long>(back);
		if (needs > left) {
			room = false;
			owner.short_ = "the new file needs " + std::to_string(needs) + " bytes; " +
				       l.whose + " " + std::to_string(l.id) + "'s quota leaves " +
				       std::to_string(left);
			return 0;
		}
	}
	return 0;
}

// Each range of data as the blocks that hold it: whole blocks from the
// one it begins in.
template <class F> int each_data_block_range(int from, off_t size, off_t block, F &&f)
{
	for (off_t at = 0; at < size;) {
		off_t start, stop;
		if (int code = sys::next_data(from, at, size, start, stop))
			return code;
		if (start >= size)
			return 0;
		start = start / block * block;
		stop = std::min(blocks_of(stop, block) * block, blocks_of(size, block) * block);
		if (int code = f(start, stop))
			return code;
		at = stop;
	}
	return 0;
}

int data_bytes(int from, off_t size, off_t block, off_t &bytes)
{
	bytes = 0;
	return each_data_block_range(from, size, block, [&](off_t start, off_t stop) {
		bytes += stop - start;
		return 0;
	});
}

int Space::has_room_for(off_t end, bool &room)
{
	// What the file has taken so far is off the free space already, and
	// off the quota of whoever it is charged to.
	struct stat st;
	if (int code = sys::fstat(fd_, st))
		return code;
	dev_ = st.st_dev;
	return has_room(fd_, owner_, end, static_cast<off_t>(st.st_blocks) * 512, room, copy_,
			owner_.holds(st), &st, &block_);
}

int Space::cover_data(int from, off_t size, off_t block, off_t &bytes)
{
	bool room = false;
	int code = data_bytes(from, size, block, bytes);
	if (code == 0)
		code = has_room_for(bytes, room);
	if ((looking_ = code != 0))
		return code;
	if ((short_ = !room))
		return owner_.short_code();
	if (!unsupported_)
		code = each_data_block_range(from, size, block, [&](off_t start, off_t stop) {
			return sys::allocate(fd_, start, std::min(stop, size) - start);
		});
	// Where space cannot be reserved, the free space stands for it.
	if (sys::refused(Call::allocate, code)) {
		unsupported_ = true;
		code = 0;
	}
	if (code == 0)
		reserved_ = size;
	return code;
}

int Space::cover(off_t end, off_t growth)
{
	if (end <= reserved_)
		return 0;
	bool room;
	off_t want = end + growth;
	int code = has_room_for(want, room);
	// Room for the data itself is enough, however little is left.
	if (code == 0 && !room && growth > 0)
		code = has_room_for(want = end, room);
	if ((looking_ = code != 0))
		return code;
	if ((short_ = !room))
		return owner_.short_code();
	if (unsupported_) {
		reserved_ = end;
		return 0;
	}
	// From the block after those reserved: XFS asks room for every block
	// of the range, those it holds already too.  To the end of a block
	// where the file is trimmed: btrfs zeroes the rest of the block a file
	// ends in when a reservation grows it, as a write, which needs room
	// again.
	const off_t block = block_;
	const auto to_block = [&](off_t at) { return trimmed_ ? blocks_of(at, block) * block : at; };
	const off_t from = std::min(blocks_of(reserved_, block) * block, want);
	const auto allocate = [&](off_t to) {
		want = to;
		return from < want ? sys::allocate(fd_, from, want - from) : 0;
	};
	code = allocate(to_block(want));
	// What ext4 keeps back may have been tuned since it was looked at.
	if (code == ENOSPC)
		forget_value(ext4_key(dev_));
	// Less where there is no more, or the owner's quota leaves no more
	// (the kernel holds an owner's own upgrade to it), and however near
	// the file size limit, which may lie inside a block.
	if ((code == ENOSPC || code == EDQUOT || code == EFBIG) && want > to_block(end)) {
		// What it took before it failed stays, the size with it.
		past_ = true;
		code = allocate(to_block(end));
	}
	if (code == EFBIG && want > end)
		code = allocate(end);
	// Where space cannot be reserved, the free space stands for it.
	if (sys::refused(Call::allocate, code)) {
		unsupported_ = true;
		return cover(end, growth);
	}
	if (code == 0)
		reserved_ = want;
	return code;
}

int Space::trim(off_t end)
{
	if (unsupported_ || (reserved_ <= end && !past_))
		return 0;
	reserved_ = end;
	return sys::truncate(fd_, end);
}

} // namespace vesk
