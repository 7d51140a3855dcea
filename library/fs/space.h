// Keeps the space a new file needs reserved ahead of its writes, so that a
// file system without room fails the upgrade at once, with nothing written,
// instead of filling up under everything else that writes there.
#ifndef VESK_FS_SPACE_H
#define VESK_FS_SPACE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vesk {

// Bytes the owner's quotas count now that the new file's room is to come
// from: what the upgrade gives back before it writes, or the file itself
// holds already, where they are charged to the owner's uid, or gid.  (A
// project's are not told apart: what the upgrade gives back there is left
// out, so that a check may say no a little before the upgrade would.)
struct Held {
	off_t by_uid = 0, by_gid = 0;
};

// The owner and group a new file is for, and what their quotas leave them
// on its file system: looked up at the first has_room() that gets that far
// and kept for the rest of one upgrade or check, since the new file is the
// caller's until it is handed over, and what the owner holds does not move
// with it.  Root's files are held to none, as root's own writes are not.
class Owner {
public:
	// judged: the room is judged, not taken (a check), so that the quotas
	// are looked up even where the kernel would hold the caller to them
	// itself, as it holds the owner's own upgrade when that reserves.
	// project: the file's project id, whose quota holds it too (0: none).
	Owner(uid_t uid, gid_t gid, bool judged = false, unsigned project = 0)
		: uid_(uid), gid_(gid), judged_(judged), project_(project)
	{
	}
	uid_t uid() const { return uid_; }
	// What of the file at st is charged to the owner.
	Held holds(const struct stat &st) const;
	// After has_room() found no room: ENOSPC where the free space is
	// short, EDQUOT where a quota of the owner's is, and then why ("the
	// new file needs N bytes; uid U's quota leaves M"), for a report.
	int short_code() const { return short_.empty() ? ENOSPC : EDQUOT; }
	const std::string &quota_short() const { return short_; }

private:
	friend int has_room(int, Owner &, off_t, off_t, bool &, off_t, Held, const struct stat *,
			    off_t *);
	int look(int fd, const struct stat *&file, struct stat &own, std::uint32_t fs_type);

	struct Limit {
		int type;	   // USRQUOTA, GRPQUOTA, PRJQUOTA
		const char *whose; // as a report names it
		unsigned id;
		unsigned long long left; // bytes
	};
	uid_t uid_;
	gid_t gid_;
	bool judged_;
	unsigned project_;
	bool looked_ = false;
	Limit limits_[3] = {};
	int count_ = 0;
	std::string short_;
};

// Is there room on the file system of fd for a file of bytes and, where
// given, for a copy of copy bytes made beside it, besides what the caller
// holds there already or frees first (extra)?  Each is counted as the file
// system takes it: its blocks, and the most the file system asks beside
// them to reserve them.  As much as the file system gives a file of owner:
// the blocks it keeps back from others are root's only where root owns the
// file, whoever writes it, and where it keeps quotas, the owner's block
// limits less what they hold (held given back) bound it too.  The check
// and the upgrade both ask this, so that one cannot say yes where the
// other says no.  file: fd's stat where the caller has it; block: where
// to put the unit the file system takes room in.
int has_room(int fd, Owner &owner, off_t bytes, off_t extra, bool &room, off_t copy = 0,
	     Held held = {}, const struct stat *file = nullptr, off_t *block = nullptr);

// The bytes the data of the first size bytes of from takes in blocks of
// block, its holes left out: what a copy that keeps them needs.
int data_bytes(int from, off_t size, off_t block, off_t &bytes);

class Space {
public:
	// copy: the bytes of a copy the file system must hold beside the file
	// before the file is done with (the original's, copied up by a swap).
	// trimmed: the file is trimmed to its end once written, so that what
	// is reserved may end on a block meanwhile.
	Space(int fd, Owner owner, off_t copy = 0, bool trimmed = false)
		: fd_(fd), owner_(owner), copy_(copy), trimmed_(trimmed)
	{
	}

	// Before data up to end is written: reserves at least that much (the
	// file's size grows with it), and when it must grow, growth more, so
	// that a rewrite that outgrows its first guess asks now and then.
	// Where has_room() says there is no room, nothing is asked; where the
	// file system cannot reserve, its free space must hold what is still
	// to be written.  ENOSPC where there is no room, EDQUOT where the
	// owner's quota leaves none (owner() says why).
	int cover(off_t end, off_t growth = 0);
	// Before a copy of the first size bytes of from that keeps its holes:
	// reserves the blocks of its data alone (data_bytes(), bytes of them).
	// As cover() otherwise.
	int cover_data(int from, off_t size, off_t block, off_t &bytes);
	// Is there room for the file at end, and the copy, what the file holds
	// already counted as its own?
	int has_room_for(off_t end, bool &room);
	// The file's content ends at end: gives back what was reserved past it.
	int trim(off_t end);
	// Is what cover() covers taken from the free space already, or only
	// compared with it?
	bool reserves() const { return !unsupported_; }
	// Did cover() fail looking at the free space or the file, rather than
	// reserving?  Did it find no room for the copy, or the file?
	bool failed_looking() const { return looking_; }
	bool short_for_the_copy() const { return short_ && copy_ > 0; }
	Owner &owner() { return owner_; }
	const Owner &owner() const { return owner_; }

private:
	int fd_;
	Owner owner_;
	off_t copy_;
	bool trimmed_;
	off_t reserved_ = 0;
	off_t block_ = 0;  // as the last has_room_for() found it
	dev_t dev_ = 0;	   // the file system's, likewise
	bool unsupported_ = false; // the file system reserves nothing
	bool past_ = false;	   // a reservation that failed may have grown the file
	bool looking_ = false, short_ = false;
};

} // namespace vesk

#endif
