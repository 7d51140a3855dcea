// The new content's file beside the original, until it takes the
// original's place; and the names of everything the library makes there.
#ifndef VESK_FS_TEMP_FILE_H
#define VESK_FS_TEMP_FILE_H

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "fs/content.h"
#include "fs/fd.h"
#include "fs/inode_flags.h"
#include "fs/live_runs.h"
#include "fs/mount_ways.h"
#include "fs/open_file.h"
#include "fs/xattrs.h"

namespace vesk {

// Beside a file BASE the library makes .BASE.TAG.XXXXXX, or .TAG.XXXXXX
// where that name is longer than the file system allows: the upgrade's
// new file, a check's probe, the original's second name across a rename
// where the file system cannot exchange, and an original that changed
// during a swap and could not be put back.  A live upgrade or check holds
// a lock on its file, so one that nobody holds was left by a run that died.
constexpr const char *UPGRADE_TAG = "vesk-upgrade";
constexpr const char *PROBE_TAG = "vesk-check";
constexpr const char *OLD_TAG = "vesk-old";
constexpr const char *CHANGED_TAG = "vesk-changed";
constexpr std::size_t NAME_SUFFIX = 6; // of [A-Za-z0-9]

// ".BASE.TAG." and ".TAG.".
std::string long_prefix(const std::string &base, const char *tag);
std::string short_prefix(const char *tag);

class TempFile {
public:
	// The file goes beside original, which must outlive it; a probe is
	// named as one (PROBE_TAG), the new file of an upgrade UPGRADE_TAG.
	// With drop_hidden (the caller's word), what a file system hides may
	// be lost: the file gets the owner, group and mode shown.
	explicit TempFile(const OpenedFile &original, const char *tag = UPGRADE_TAG,
			  bool drop_hidden = false)
		: original_(original), tag_(tag), drop_hidden_(drop_hidden)
	{
	}
	TempFile(const TempFile &) = delete;
	TempFile &operator=(const TempFile &) = delete;
	// Removes what is left under the temporary name where it is still
	// ours, where discard() was not called (an exception), the original
	// put back first where the exchange had taken it.
	~TempFile();

	// Refuses an original that cannot be replaced (immutable, append-only,
	// a mount point) or, unless drop_hidden, whose attributes the file
	// system hides, then creates the file, locked, readable and writable
	// by its owner only, with the original's flags that act on data
	// written later.
	int create(std::string &detail);
	int fd() const { return fd_.get(); }
	const std::string &name() const { return name_; }
	const OpenedFile &original() const { return original_; }
	// Does the swap copy the original up first (an overlay through FUSE,
	// where it may lie in a lower layer), so that it needs its room too?
	bool swap_copies_up() const { return swap_copies_up_; }
	// Why there is no room for that copy, for a report.
	std::string copy_up_short() const;
	// The original's project id, which the new file is given (0: none, or
	// no such ids here); known once create() has looked.
	unsigned project() const { return wanted_.has_fsx ? wanted_.fsx.fsx_projid : 0; }

	// Gives the file what the original has besides its bytes (owner and
	// group, extended attributes, access ACL, permission bits, flags),
	// setting nothing it has already, and makes sure it kept them.
	int carry(std::string &detail);

	// carry(), then flushes the file and swaps it with the original, unless
	// the new file is not at its name any more (EEXIST) or the original
	// changed since it was opened (VESK_CHANGED): the name must still
	// hold the very file, with its size, times, owner, mode, attributes and
	// flags, and where content is given (times cannot tell) the same
	// bytes, read again through buf.  The two are exchanged, and what came
	// out under the temporary name is checked once more and exchanged back
	// if it changed after all, else removed; then the directory is flushed.
	// A file system that cannot exchange gets the checks again just before
	// a rename, and where it links, the original kept under a second name
	// across the rename and looked at there as after an exchange; one that
	// would copy the original up to exchange or link gets the rename after
	// the checks.  look, where given, is asked once the file is flushed,
	// and as the bytes are summed before the swap, and a code it gives
	// (having said why in detail) stops it there.
	int replace(const ContentSum *content, std::span<std::uint8_t> buf, std::string &detail,
		    const std::function<int()> &look = nullptr);

	// After a failure: removes the file under the temporary name where it
	// is still ours, and says so in detail where it cannot or where it is
	// not ours any more (and returns the code).
	int discard(std::string &detail);
	// Did it leave a name in the directory (one it could not remove, or a
	// changed original's), which a reader of the directory's names has
	// not seen?
	bool left_a_name() const { return left_a_name_; }

private:
	int refuse_unusable(std::string &detail);
	int make(std::string &detail);
	// "the probe NAME is not ours any more: ...", or the new file's.
	std::string not_ours(const std::string &name) const;
	// Is the file at name in the directory the original as it was, looked
	// at by name?  VESK_CHANGED, and detail, where it is not.
	int unchanged(const std::string &name, bool with_ctime, const ContentSum *content,
		      std::span<std::uint8_t> buf, std::string &detail,
		      const std::function<int()> &look = nullptr);
	// Is the new file still at its name?  One moved away, and whatever
	// took the name, is not ours to put in the original's place: EEXIST.
	int at_its_name(std::string &detail);
	int swap(const ContentSum *content, std::span<std::uint8_t> buf, std::string &detail,
		 const std::function<int()> &look);
	// looked_before: an exchange was tried since the name was looked at.
	int rename_over(bool looked_before, std::string &detail);
	int link_original(std::string &old, OwnName &own, std::string &detail);
	int rename_linked(const std::string &old, std::string &detail);
	int rename_plainly(std::string &detail);
	int after_exchange(std::string &detail);
	// The changed original under from, which could not be put back (back),
	// renamed to a name no upgrade removes.
	int keep_changed(const std::string &from, const std::string &changed, int back,
			 std::string &detail);
	int flush_directory(std::string &detail);

	const OpenedFile &original_;
	const char *tag_;
	bool drop_hidden_;
	std::string name_;
	bool named_ = false; // something of ours is under name_
	bool swapped_ = false; // the original, by the exchange
	bool left_a_name_ = false;
	Fd fd_;
	dev_t dev_ = 0; // fd_'s file, which no other process can change
	ino_t ino_ = 0;
	// For this process's other runs, which a lock cannot tell: the name is
	// a live run's, and the file is locked.  After fd_, so that they go first.
	OwnName own_;
	HeldFile held_;
	InodeFlags wanted_, flags_; // the original's, and the new file's
	Xattrs xattrs_;             // the original's, as they were given
	MountKey mount_;            // of the directory, for what it was found to do
	bool rename_only_ = false;  // the swap is a rename after the checks, nothing else
	bool swap_copies_up_ = false;
	bool fuse_ = false;         // a FUSE file system, which may keep unlisted attributes
	const ContentSum *content_ = nullptr; // of the swap, for the look after the exchange
	std::span<std::uint8_t> buf_;
};

} // namespace vesk

#endif
