#include "fs/inode_flags.h"

#include <cerrno>
#include <cstring>

#include "fs/sys.h"

namespace vesk {
namespace {

struct Named {
	unsigned bit;
	const char *name;
};

// chattr's flags that a file stores, by the letter chattr gives them.
// Immutable and append-only are refused rather than carried.
constexpr Named FLAGS[] = {
	{FS_SECRM_FL, "secure deletion (chattr +s)"},
	{FS_UNRM_FL, "undeletable (chattr +u)"},
	{FS_COMPR_FL, "compression (chattr +c)"},
	{FS_SYNC_FL, "synchronous updates (chattr +S)"},
	{FS_NODUMP_FL, "no dump (chattr +d)"},
	{FS_NOATIME_FL, "no atime updates (chattr +A)"},
	{FS_NOCOMP_FL, "no compression (chattr +m)"},
	{FS_JOURNAL_DATA_FL, "data journalling (chattr +j)"},
	{FS_NOTAIL_FL, "no tail-merging (chattr +t)"},
	{FS_DIRSYNC_FL, "synchronous directory updates (chattr +D)"},
	{FS_TOPDIR_FL, "top of directory hierarchies (chattr +T)"},
	{FS_NOCOW_FL, "no copy on write (chattr +C)"},
	{FS_DAX_FL, "direct access (chattr +x)"},
	{FS_PROJINHERIT_FL, "project inheritance (chattr +P)"},
};
constexpr unsigned FLAGS_BEFORE_WRITE = FS_NOCOW_FL | FS_COMPR_FL | FS_NOCOMP_FL | FS_DAX_FL;

// The extended flags that have no chattr flag of their own.  Preallocation
// is the file system's record of fallocate, not a setting.
constexpr Named XFLAGS[] = {
	{FS_XFLAG_REALTIME, "the realtime flag"},
	{FS_XFLAG_EXTSIZE, "an extent size hint"},
	{FS_XFLAG_EXTSZINHERIT, "extent size inheritance"},
	{FS_XFLAG_COWEXTSIZE, "a copy-on-write extent size hint"},
	{FS_XFLAG_RTINHERIT, "realtime inheritance"},
	{FS_XFLAG_NOSYMLINKS, "the no-symlinks flag"},
	{FS_XFLAG_NODEFRAG, "the no-defragment flag"},
	{FS_XFLAG_FILESTREAM, "the filestream flag"},
};
// The file system takes these only on a file without data.
constexpr unsigned XFLAGS_BEFORE_WRITE =
	FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT | FS_XFLAG_COWEXTSIZE;

template <std::size_t N> constexpr unsigned bits_of(const Named (&table)[N])
{
	unsigned bits = 0;
	for (const Named &n : table)
		bits |= n.bit;
	return bits;
}

// "setting X on the new file" or "clearing X from the new file", for the
// first bit of mask where have and want differ.
template <std::size_t N>
std::string first_difference(const Named (&table)[N], unsigned have, unsigned want,
			     unsigned mask)
{
	for (const Named &n : table)
		if ((n.bit & mask) != 0 && (have & n.bit) != (want & n.bit))
			return (want & n.bit ? std::string("setting ") : std::string("clearing ")) +
			       n.name + (want & n.bit ? " on" : " from") + " the new file";
	return "setting the flags of the new file";
}

int carry_chattr(int fd, const InodeFlags &original, InodeFlags &now, unsigned mask,
		 bool &changed, std::string &detail)
{
	const unsigned want = static_cast<unsigned>(original.flags) & mask;
	const unsigned have = static_cast<unsigned>(now.flags);
	changed = (have & mask) != want;
	if (!changed)
		return 0;
	// One call may not clear an inherited flag and set one it excludes
	// (btrfs: compression and no-copy-on-write), so what the new file
	// inherited and the original lacks goes first.
	const unsigned inherited = have & mask & ~want;
	int code = 0;
	if (inherited != 0 && (want & ~have) != 0)
		code = sys::set_flags(fd, static_cast<int>(have & ~inherited));
	if (code == 0)
		code = sys::set_flags(fd, static_cast<int>((have & ~mask) | want));
	// Some file systems pass over what they do not keep.
	if (code == 0 && (code = sys::get_flags(fd, now.flags)) == 0 &&
	    (static_cast<unsigned>(now.flags) & mask) != want)
		code = EOPNOTSUPP;
	if (code)
		detail = first_difference(FLAGS, have, want, mask);
	return code;
}

// The extended attributes of the phase: the flags of mask, and with them
// the hints before the first write, the project id after the last.
int carry_fsx(int fd, const InodeFlags &original, InodeFlags &now, Phase phase,
	      std::string &detail)
{
	if (!original.has_fsx || !now.has_fsx)
		return 0;
	const struct fsxattr &want = original.fsx;
	struct fsxattr next = now.fsx;
	const unsigned mask = phase == Phase::before_write ? XFLAGS_BEFORE_WRITE
							   : bits_of(XFLAGS) & ~XFLAGS_BEFORE_WRITE;
	next.fsx_xflags = (next.fsx_xflags & ~mask) | (want.fsx_xflags & mask);
	if (phase == Phase::before_write) {
		next.fsx_extsize = want.fsx_extsize;
		next.fsx_cowextsize = want.fsx_cowextsize;
	} else {
		next.fsx_projid = want.fsx_projid;
	}
	if (std::memcmp(&next, &now.fsx, sizeof next) == 0)
		return 0;
	int code = sys::set_fsxattr(fd, next);
	if (code == 0)
		code = sys::get_fsxattr(fd, now.fsx, now.has_fsx);
	const struct fsxattr &got = now.fsx;
	if (code == 0 && ((got.fsx_xflags & mask) != (want.fsx_xflags & mask) ||
			  (phase == Phase::before_write
				   ? got.fsx_extsize != want.fsx_extsize ||
					     got.fsx_cowextsize != want.fsx_cowextsize
				   : got.fsx_projid != want.fsx_projid)))
		code = EOPNOTSUPP;
	if (code == 0)
		return 0;
	if (phase == Phase::after_write && next.fsx_projid != got.fsx_projid)
		detail = "giving the new file project id " + std::to_string(want.fsx_projid);
	else if (phase == Phase::before_write && (next.fsx_xflags & mask) == (got.fsx_xflags & mask))
		detail = "giving the new file the extent size hints " + std::to_string(want.fsx_extsize) +
		      " and " + std::to_string(want.fsx_cowextsize);
	else
		detail = first_difference(XFLAGS, got.fsx_xflags, want.fsx_xflags, mask);
	return code;
}

} // namespace

bool same_settings(const InodeFlags &a, const InodeFlags &b)
{
	const unsigned flags = bits_of(FLAGS) | FS_IMMUTABLE_FL | FS_APPEND_FL;
	const unsigned xflags = bits_of(XFLAGS) | FS_XFLAG_IMMUTABLE | FS_XFLAG_APPEND;
	return ((static_cast<unsigned>(a.flags) ^ static_cast<unsigned>(b.flags)) & flags) == 0 &&
	       a.has_fsx == b.has_fsx && ((a.fsx.fsx_xflags ^ b.fsx.fsx_xflags) & xflags) == 0 &&
	       a.fsx.fsx_extsize == b.fsx.fsx_extsize &&
	       a.fsx.fsx_cowextsize == b.fsx.fsx_cowextsize && a.fsx.fsx_projid == b.fsx.fsx_projid;
}

int read_inode_flags(int fd, InodeFlags &out)
{
	int code = sys::get_flags(fd, out.flags);
	if (code == 0)
		code = sys::get_fsxattr(fd, out.fsx, out.has_fsx);
	return code;
}

int refuse_unreplaceable(const InodeFlags &original, std::string &detail)
{
	if (original.flags & FS_IMMUTABLE_FL)
		detail = "the file is immutable (chattr +i)";
	else if (original.flags & FS_APPEND_FL)
		detail = "the file is append-only (chattr +a)";
	else
		return 0;
	return EPERM;
}

int carry_flags(int fd, const InodeFlags &original, InodeFlags &now, Phase phase,
		std::string &detail)
{
	const unsigned mask = phase == Phase::before_write ? FLAGS_BEFORE_WRITE
							   : bits_of(FLAGS) & ~FLAGS_BEFORE_WRITE;
	bool changed;
	if (int code = carry_chattr(fd, original, now, mask, changed, detail))
		return code;
	// Some chattr flags are extended flags too: what the file has now is
	// read again before those are compared.
	if (changed && now.has_fsx) {
		if (int code = sys::get_fsxattr(fd, now.fsx, now.has_fsx))
			return code;
	}
	return carry_fsx(fd, original, now, phase, detail);
}

} // namespace vesk
