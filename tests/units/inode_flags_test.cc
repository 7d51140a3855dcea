// The flags the new file is given, over a seam that keeps one file's
// flags as a file system would, keeping or passing over what it is given,
// or failing: what is carried, what the file system must be seen to keep,
// and what a refusal names; and which differences count as other settings.
#include <linux/fs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fs/inode_flags.h"
#include "fs/io.h"

namespace {

using vesk::Call;
using vesk::InodeFlags;
using vesk::Phase;

InodeFlags chattr(int flags)
{
	return InodeFlags{.flags = flags};
}

InodeFlags extended(unsigned xflags, unsigned extsize = 0, unsigned cowextsize = 0,
		    unsigned projid = 0, int flags = 0)
{
	InodeFlags f{.flags = flags, .has_fsx = true};
	f.fsx.fsx_xflags = xflags;
	f.fsx.fsx_extsize = extsize;
	f.fsx.fsx_cowextsize = cowextsize;
	f.fsx.fsx_projid = projid;
	return f;
}

// What the file system does with the flags of the one file it holds.
struct Behaviour {
	unsigned keeps = ~0u;	 // the chattr flags a set changes; the others stay
	unsigned keeps_x = ~0u;	 // the same of the extended flags
	bool keeps_hints = true; // extent size hints
	bool keeps_projid = true;
	// As btrfs: compression cannot be added while no-copy-on-write is on.
	bool compression_excludes_nocow = false;
	Call fails = Call::close; // the nth call of this kind fails with EIO
	int nth = 1;
};

class FlagStore final : public vesk::IoWrapper {
public:
	FlagStore(const InodeFlags &now, const Behaviour &b)
		: IoWrapper(vesk::posix_io()), flags(now.flags), has_fsx(now.has_fsx), fsx(now.fsx),
		  b_(b), previous_(vesk::set_io(this))
	{
	}
	~FlagStore() override { vesk::set_io(previous_); }

	int flags;
	bool has_fsx;
	struct fsxattr fsx;
	int fsx_asked = 0; // calls for the extended flags

	int get_flags(int, int &out) override
	{
		if (failing(Call::get_flags))
			return EIO;
		out = flags;
		return 0;
	}
	int set_flags(int, int value) override
	{
		if (failing(Call::set_flags))
			return EIO;
		if (b_.compression_excludes_nocow && (value & FS_COMPR_FL) && (flags & FS_NOCOW_FL))
			return EINVAL;
		flags = static_cast<int>((static_cast<unsigned>(value) & b_.keeps) |
					 (static_cast<unsigned>(flags) & ~b_.keeps));
		return 0;
	}
	int get_fsxattr(int, struct fsxattr &out) override
	{
		fsx_asked++;
		if (!has_fsx)
			return ENOTTY;
		if (failing(Call::get_fsxattr))
			return EIO;
		out = fsx;
		return 0;
	}
	int set_fsxattr(int, const struct fsxattr &value) override
	{
		fsx_asked++;
		if (!has_fsx)
			return ENOTTY;
		if (failing(Call::set_fsxattr))
			return EIO;
		fsx.fsx_xflags = (value.fsx_xflags & b_.keeps_x) | (fsx.fsx_xflags & ~b_.keeps_x);
		if (b_.keeps_hints) {
			fsx.fsx_extsize = value.fsx_extsize;
			fsx.fsx_cowextsize = value.fsx_cowextsize;
		}
		if (b_.keeps_projid)
			fsx.fsx_projid = value.fsx_projid;
		return 0;
	}

private:
	bool failing(Call call) { return call == b_.fails && ++seen_ == b_.nth; }

	Behaviour b_;
	int seen_ = 0;
	vesk::Io *previous_;
};

struct Carry {
	const char *name;
	Phase phase;
	InodeFlags original, now; // the new file's, as it was made
	Behaviour fs;
	int code;
	const char *detail; // nullptr: not looked at
	InodeFlags after = {};	// where the carry succeeds: what the file has then
};

void PrintTo(const Carry &c, std::ostream *os) { *os << c.name; }

const Carry carries[] = {
	// What the new file inherited and the original lacks goes first.
	{"inherited_flag_cleared_before_one_it_excludes_is_set", Phase::before_write,
	 chattr(FS_COMPR_FL), chattr(FS_NOCOW_FL), {.compression_excludes_nocow = true}, 0, "",
	 chattr(FS_COMPR_FL)},
	{"clearing_the_inherited_flag_fails", Phase::before_write, chattr(FS_COMPR_FL),
	 chattr(FS_NOCOW_FL), {.fails = Call::set_flags}, EIO,
	 "setting compression (chattr +c) on the new file"},
	{"look_after_setting_fails", Phase::after_write, chattr(FS_NODUMP_FL), chattr(0),
	 {.fails = Call::get_flags}, EIO, "setting no dump (chattr +d) on the new file"},
	{"flag_the_file_system_passes_over", Phase::after_write, chattr(FS_NOATIME_FL), chattr(0),
	 {.keeps = ~unsigned(FS_NOATIME_FL)}, EOPNOTSUPP,
	 "setting no atime updates (chattr +A) on the new file"},
	// Named by the flags of its phase alone, not by a data flag the new
	// file has apart.
	{"flag_passed_over_beside_a_data_flag", Phase::after_write, chattr(FS_NODUMP_FL),
	 chattr(FS_COMPR_FL), {.keeps = ~unsigned(FS_NODUMP_FL)}, EOPNOTSUPP,
	 "setting no dump (chattr +d) on the new file"},
	{"inherited_flag_the_file_system_keeps", Phase::after_write, chattr(0),
	 chattr(FS_NODUMP_FL), {.keeps = ~unsigned(FS_NODUMP_FL)}, EOPNOTSUPP,
	 "clearing no dump (chattr +d) from the new file"},
	// The detail of a failure after the chattr flags is checked apart.
	{"look_at_the_extended_flags_after_the_chattr_ones_fails", Phase::after_write,
	 extended(0, 0, 0, 0, FS_NODUMP_FL), extended(0), {.fails = Call::get_fsxattr}, EIO,
	 nullptr},
	// A file system without extended flags is not asked for them.
	{"extended_flags_of_the_original_alone", Phase::after_write, extended(0, 0, 0, 5),
	 chattr(0), {}, 0, "", chattr(0)},
	{"chattr_flag_where_there_are_no_extended_flags", Phase::after_write, chattr(FS_NODUMP_FL),
	 chattr(0), {}, 0, "", chattr(FS_NODUMP_FL)},
	{"extended_flags_refused", Phase::before_write, extended(FS_XFLAG_EXTSIZE, 65536),
	 extended(0), {.fails = Call::set_fsxattr}, EIO,
	 "setting an extent size hint on the new file"},
	// What is the original's already is not set again, where a set can only fail.
	{"extended_flags_the_new_file_has_already", Phase::after_write,
	 extended(FS_XFLAG_NODEFRAG, 0, 0, 5), extended(FS_XFLAG_NODEFRAG, 0, 0, 5),
	 {.fails = Call::set_fsxattr}, 0, "", extended(FS_XFLAG_NODEFRAG, 0, 0, 5)},
	{"extent_size_hint_not_kept", Phase::before_write, extended(FS_XFLAG_EXTSIZE, 65536),
	 extended(FS_XFLAG_EXTSIZE, 1 << 20), {.keeps_hints = false}, EOPNOTSUPP,
	 "giving the new file the extent size hints 65536 and 0"},
	{"copy_on_write_hint_not_kept", Phase::before_write,
	 extended(FS_XFLAG_COWEXTSIZE, 0, 65536), extended(FS_XFLAG_COWEXTSIZE, 0, 1 << 20),
	 {.keeps_hints = false}, EOPNOTSUPP, "giving the new file the extent size hints 0 and 65536"},
	{"hints_given", Phase::before_write, extended(FS_XFLAG_EXTSIZE, 65536),
	 extended(FS_XFLAG_EXTSIZE, 1 << 20), {}, 0, "", extended(FS_XFLAG_EXTSIZE, 65536)},
	{"project_id_not_kept", Phase::after_write, extended(0, 0, 0, 5), extended(0),
	 {.keeps_projid = false}, EOPNOTSUPP, "giving the new file project id 5"},
	{"extended_flag_not_kept", Phase::after_write, extended(FS_XFLAG_NODEFRAG), extended(0),
	 {.keeps_x = ~unsigned(FS_XFLAG_NODEFRAG)}, EOPNOTSUPP,
	 "setting the no-defragment flag on the new file"},
	// An inherited project id cleared, and nothing to tell what was not
	// kept: the failure names the flags as a whole.
	{"look_after_clearing_an_inherited_project_id_fails", Phase::after_write, extended(0),
	 extended(0, 0, 0, 7), {.fails = Call::get_fsxattr}, EIO, "setting the flags of the new file"},
	{"inherited_project_id_cleared", Phase::after_write, extended(0), extended(0, 0, 0, 7), {}, 0,
	 "", extended(0)},
};

class Carried : public testing::TestWithParam<Carry> {};

TEST_P(Carried, AsTheFileSystemKeepsThem)
{
	const Carry &c = GetParam();
	InodeFlags now = c.now;
	std::string detail;
	int code;
	int flags, fsx_asked;
	bool has_fsx;
	struct fsxattr fsx;
	{
		FlagStore store(c.now, c.fs);
		code = vesk::carry_flags(-1, c.original, now, c.phase, detail);
		flags = store.flags;
		has_fsx = store.has_fsx;
		fsx = store.fsx;
		fsx_asked = store.fsx_asked;
	}
	EXPECT_EQ(code, c.code) << detail;
	if (c.detail != nullptr) {
		EXPECT_EQ(detail, c.detail);
	}
	if (c.code == 0) {
		EXPECT_EQ(flags, c.after.flags);
		EXPECT_EQ(has_fsx, c.after.has_fsx);
		if (!has_fsx) {
			EXPECT_EQ(fsx_asked, 0);
		}
		EXPECT_EQ(fsx.fsx_xflags, c.after.fsx.fsx_xflags);
		EXPECT_EQ(fsx.fsx_extsize, c.after.fsx.fsx_extsize);
		EXPECT_EQ(fsx.fsx_cowextsize, c.after.fsx.fsx_cowextsize);
		EXPECT_EQ(fsx.fsx_projid, c.after.fsx.fsx_projid);
		// What the caller holds is what the file has.
		EXPECT_EQ(now.flags, flags);
		EXPECT_TRUE(vesk::same_settings(now, c.after));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Carried, testing::ValuesIn(carries),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// What a user sets counts; what the file system records of its own
// (extents, preallocation) does not.
TEST(SameSettings, AreTheFlagsAUserSets)
{
	const struct {
		const char *name;
		InodeFlags a, b;
		bool same;
	} pairs[] = {
		{"chattr_flag", chattr(FS_NODUMP_FL), chattr(0), false},
		{"immutable", chattr(FS_IMMUTABLE_FL), chattr(0), false},
		{"extents", chattr(FS_EXTENT_FL), chattr(0), true},
		{"extended_flags_or_none", extended(0), chattr(0), false},
		{"extended_flag", extended(FS_XFLAG_NODEFRAG), extended(0), false},
		{"preallocated", extended(FS_XFLAG_PREALLOC), extended(0), true},
		{"extent_size_hint", extended(0, 4096), extended(0), false},
		{"copy_on_write_hint", extended(0, 0, 4096), extended(0), false},
		{"project_id", extended(0, 0, 0, 3), extended(0), false},
	};
	for (const auto &p : pairs) {
		EXPECT_EQ(vesk::same_settings(p.a, p.b), p.same) << p.name;
		EXPECT_EQ(vesk::same_settings(p.b, p.a), p.same) << p.name;
	}
}

} // namespace
