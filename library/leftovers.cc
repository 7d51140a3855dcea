// A file of an upgrade's or a check's name that nobody holds was left by a
// run that died.  What it holds is told against the file at the name:
// - a new file whose meta page is still zero never became a database (an
//   upgrade writes it last), and a copy that is the file's bytes up to a
//   point and zero after it was never finished: partial;
// - the same data as the file, in format 3 where the file is older: new;
//   in an older format where the file is in format 3: old;
// - the original's second name, kept across a rename where the file system
//   cannot exchange: old where it is the file itself still (removing that
//   name frees nothing) or holds the file's data in an older format, and
//   anything else there cannot be told;
// - anything else cannot be told, and is kept; an original that a writer
//   changed during a swap has a name of its own: changed, and kept.
#include "leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "format/layout.h"
#include "format/records.h"
#include "open_database.h"
#include "fs/live_runs.h"
#include "fs/sys.h"
#include "fs/temp_file.h"
#include "vesk.h"

namespace vesk {
namespace {

enum class Tag { upgrade, probe, old, changed };

constexpr std::pair<const char *, Tag> TAGS[] = {{UPGRADE_TAG, Tag::upgrade},
						 {PROBE_TAG, Tag::probe},
						 {OLD_TAG, Tag::old},
						 {CHANGED_TAG, Tag::changed}};

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool random_suffix(std::string_view s)
{
	return s.size() == NAME_SUFFIX &&
	       std::all_of(s.begin(), s.end(), [](char c) {
		       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
	       });
}

// name as one of the library's: its tag, and the base whose long form it
// is, empty for a short form.
std::optional<Tag> parse(std::string_view name, std::string_view &base)
{
	if (name.size() < NAME_SUFFIX || !random_suffix(name.substr(name.size() - NAME_SUFFIX)))
		return std::nullopt;
	const std::string_view head = name.substr(0, name.size() - NAME_SUFFIX);
	for (const auto &[tag, t] : TAGS) {
		const std::string shorter = short_prefix(tag);
		if (head == shorter) {
			base = {};
			return t;
		}
		// ".BASE" before it, BASE not empty.
		if (head.size() > shorter.size() + 1 && head.ends_with(shorter) && head[0] == '.') {
			base = head.substr(1, head.size() - shorter.size() - 1);
			return t;
		}
	}
	return std::nullopt;
}

// The longest name the file system of dir allows.
std::size_t name_max_of(int dir)
{
	struct statfs fs;
	return sys::fstatfs(dir, fs) == 0 && fs.f_namelen > 0 ? static_cast<std::size_t>(fs.f_namelen)
							      : NAME_MAX;
}

auto reader(int fd)
{
	return [fd](std::uint8_t *buf, std::size_t len, std::uint64_t off, std::size_t &got) {
		return sys::pread_full(fd, buf, len, static_cast<off_t>(off), got);
	};
}

// Are the bytes of a and b the same in [from, to)?  Where they are not,
// first is the first that differs.
int same_bytes(int a, int b, off_t from, off_t to, std::span<std::uint8_t> ba,
	       std::span<std::uint8_t> bb, bool &same, off_t &first)
{
	same = true;
	for (off_t off = from; off < to;) {
		const std::size_t want = static_cast<std::size_t>(
			std::min<off_t>(static_cast<off_t>(ba.size()), to - off));
		std::size_t got_a, got_b;
		if (int code = sys::pread_full(a, ba.data(), want, off, got_a))
			return code;
		if (int code = sys::pread_full(b, bb.data(), want, off, got_b))
			return code;
		const auto diff = std::mismatch(ba.begin(), ba.begin() + static_cast<long>(got_a),
						bb.begin(), bb.begin() + static_cast<long>(got_b));
		if (got_a != want || got_b != want || diff.first != ba.begin() + static_cast<long>(want)) {
			same = false;
			first = off + (diff.first - ba.begin());
			return 0;
		}
		off += static_cast<off_t>(want);
	}
	return 0;
}

// Is fd zero from from to its end?
int zero_from(int fd, off_t from, std::span<std::uint8_t> buf, bool &zero)
{
	zero = true;
	for (off_t off = from;;) {
		std::size_t got;
		if (int code = sys::pread_full(fd, buf.data(), buf.size(), off, got))
			return code;
		if (std::any_of(buf.begin(), buf.begin() + static_cast<long>(got),
				[](std::uint8_t b) { return b != 0; })) {
			zero = false;
			return 0;
		}
		if (got < buf.size())
			return 0;
		off += static_cast<off_t>(got);
	}
}

// Do the two files hold the same records, in the same order?  A file that
// cannot be read as records holds none that can be told the same.
int same_records(int a, const Meta &ma, int b, const Meta &mb, const Buffers &bufs, bool &same)
{
	same = false;
	if (ma.record_count != mb.record_count)
		return 0;
	RecordStream ra(reader(a), ma, bufs.input()), rb(reader(b), mb, bufs.output());
	for (;;) {
		std::span<const std::uint8_t> ea, eb;
		int code = ra.next(ea);
		if (code == 0)
			code = rb.next(eb);
		if (code == VESK_CORRUPT)
			return 0;
		if (code)
			return code;
		if (!std::equal(ea.begin(), ea.end(), eb.begin(), eb.end()))
			return 0;
		if (ea.empty())
			break;
	}
	same = true;
	return 0;
}

// Does the leftover hold the same data as the file, in one format or
// another?  Between formats of the same page layout the data pages go
// across as they are; between others, the records.
int same_data(int left, const Meta &ml, const OpenedFile &in, const Meta &mn, const Buffers &bufs,
	      bool &same)
{
	if (page_header(ml.version) != page_header(mn.version))
		return same_records(left, ml, in.fd.get(), mn, bufs, same);
	same = false;
	if (ml.page_size != mn.page_size || ml.page_count != mn.page_count ||
	    ml.record_count != mn.record_count || ml.flags != mn.flags)
		return 0;
	off_t first;
	return same_bytes(left, in.fd.get(), ml.page_size, in.st.st_size, bufs.input(),
			  bufs.output(), same, first);
}

int kind_of(int fd, const struct stat &st, Tag tag, const OpenedFile &in, const Meta &meta,
	    const Buffers &bufs, int &kind)
{
	kind = VESK_LEFTOVER_UNKNOWN;
	if (tag == Tag::changed) {
		kind = VESK_LEFTOVER_CHANGED;
		return 0;
	}
	if (tag == Tag::old && same_file(st, in.st)) {
		kind = VESK_LEFTOVER_OLD;
		return 0;
	}
	bool zero, same;
	off_t first;
	if (tag == Tag::probe) {
		// At most the first page of the file, cloned, or nothing written.
		if (st.st_size > off_t(MAX_PAGE_SIZE))
			return 0;
		int code = zero_from(fd, 0, bufs.input(), zero);
		if (code == 0 && !zero)
			code = same_bytes(fd, in.fd.get(), 0, st.st_size, bufs.input(), bufs.output(),
					  same, first);
		if (code == 0 && (zero || same))
			kind = VESK_LEFTOVER_PROBE;
		return code;
	}
	const std::span<std::uint8_t> head = bufs.input().first(MAX_PAGE_SIZE);
	std::size_t got;
	if (int code = sys::pread_full(fd, head.data(), head.size(), 0, got))
		return code;
	Meta ml;
	std::string ignored;
	if (read_meta(head.first(got), static_cast<std::uint64_t>(st.st_size), ml, ignored) != 0) {
		// The meta page of a new file is written last; an original has one.
		if (tag == Tag::old)
			return 0;
		const std::size_t page =
			std::min<std::size_t>(got, std::max(meta.page_size, MIN_PAGE_SIZE));
		if (std::all_of(head.begin(), head.begin() + static_cast<long>(page),
				[](std::uint8_t b) { return b == 0; }))
			kind = VESK_LEFTOVER_PARTIAL;
		return 0;
	}
	if (int code = same_data(fd, ml, in, meta, bufs, same))
		return code;
	if (tag == Tag::old) {
		if (same && ml.version < meta.version)
			kind = VESK_LEFTOVER_OLD;
		return 0;
	}
	if (same) {
		kind = ml.version > meta.version   ? VESK_LEFTOVER_NEW
		       : ml.version < meta.version ? VESK_LEFTOVER_OLD
						   : VESK_LEFTOVER_PARTIAL;
		return 0;
	}
	// A copy cut short: the file's own bytes up to a point, zero after it.
	if (ml.version == meta.version && st.st_size <= in.st.st_size) {
		if (int code = same_bytes(fd, in.fd.get(), 0, st.st_size, bufs.input(), bufs.output(),
					  same, first))
			return code;
		if (!same) {
			if (int code = zero_from(fd, first, bufs.input(), zero))
				return code;
		}
		if (same || zero) {
			kind = VESK_LEFTOVER_PARTIAL;
			return 0;
		}
	}
	return 0;
}

using Visit = std::function<int(const Leftover &, int fd, const struct stat &st)>;

// Each leftover of in among names (its own, as DirectoryNames gives them),
// looked at while holding its lock; a
// file that a live run holds is none.  A file whose lock another run of
// this process holds under a name that is not that run's own (an original
// in hand) is one, handed on untold.  Telling reads as much as the file
// holds, which nobody else's leftover may make a run do: another user's is
// handed on untold, and unless all are listed, not looked at.
int walk(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
	 const std::vector<std::string> &names, bool tell_all, const Visit &visit)
{
	const int dir = in.dir.get();
	for (const std::string &name : names) {
		std::string_view ignored;
		const std::optional<Tag> tag = parse(name, ignored);
		if (!tag)
			continue;
		Leftover left;
		left.name = name;
		// Only a regular file is opened, and only what is opened is told.
		struct stat st{}, opened{};
		int code = sys::stat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW);
		if (code == ENOENT)
			continue; // gone meanwhile
		// Whether the file system has locks or not.
		if (code == 0 && own_name(in.dir_st, name, st))
			continue;
		const bool mine = st.st_uid == ::geteuid() || st.st_uid == in.st.st_uid;
		if (!tell_all && !(code == 0 && S_ISREG(st.st_mode) && mine))
			continue;
		Fd fd;
		HeldFile telling; // after fd, so that it goes first
		if (code == 0 && S_ISREG(st.st_mode)) {
			// Its access time too is left as it was, where the caller may.
			const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
			code = sys::open(dir, name.c_str(), flags | O_NOATIME, 0, fd);
			if (code == EPERM)
				code = sys::open(dir, name.c_str(), flags, 0, fd);
			if (code == 0)
				code = sys::fstat(fd.get(), opened);
			if (code == 0 && (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino))
				code = EAGAIN; // replaced meanwhile: told another time
			// The file's own second name has the file's lock, which the
			// caller may hold: then no other run is live on it.  One
			// this process holds is in hand, and not told.
			if (code == 0 && !(in.locked && same_file(opened, in.st))) {
				// Told before it is locked, as every lock of this
				// process is: one of another thread's is ours.
				code = held_here(opened) ? EBUSY : 0;
				if (code == 0) {
					telling.hold(opened);
					code = sys::flock(fd.get(), LOCK_EX | LOCK_NB);
				}
				if (code != 0)
					telling.drop();
				if (code == EWOULDBLOCK && held_here(opened))
					code = EBUSY;
			}
			if (code == EWOULDBLOCK)
				continue; // live
			if ((code == 0 || sys::refused(Call::flock, code)) && mine)
				code = kind_of(fd.get(), st, *tag, in, meta, bufs, left.kind);
			if (code != 0) {
				left.kind = VESK_LEFTOVER_UNKNOWN;
				telling.drop();
				fd.reset();
			}
		}
		left.size = static_cast<std::uint64_t>(st.st_size);
		left.removable = fd.valid() && S_ISREG(st.st_mode) && mine &&
				 (left.kind == VESK_LEFTOVER_PARTIAL || left.kind == VESK_LEFTOVER_NEW ||
				  left.kind == VESK_LEFTOVER_OLD || left.kind == VESK_LEFTOVER_PROBE);
		if (int stop = visit(left, fd.get(), st))
			return stop;
	}
	return 0;
}

} // namespace

void LeftoverNames::add(const std::string &name)
{
	std::string_view base;
	const std::optional<Tag> tag = parse(name, base);
	if (!tag)
		return;
	const std::size_t tag_length = std::strlen(TAGS[static_cast<int>(*tag)].first);
	if (base.empty())
		short_.push_back({added_++, name, tag_length});
	else
		long_[std::string(base)].push_back({added_++, name, 0});
}

void LeftoverNames::erase(const std::string &name)
{
	std::string_view base;
	if (!parse(name, base))
		return;
	const auto named = [&](const Name &n) { return n.name == name; };
	if (base.empty()) {
		std::erase_if(short_, named);
		return;
	}
	if (auto it = long_.find(std::string(base)); it != long_.end()) {
		std::erase_if(it->second, named);
		if (it->second.empty())
			long_.erase(it);
	}
}

std::vector<std::string> LeftoverNames::of(const std::string &base, std::size_t name_max) const
{
	std::vector<const Name *> found;
	if (auto it = long_.find(base); it != long_.end())
		for (const Name &n : it->second)
			found.push_back(&n);
	const std::size_t own = found.size();
	for (const Name &n : short_)
		// Where base's long form, ".BASE.TAG.XXXXXX", would not fit.
		if (base.size() + n.tag + 3 + NAME_SUFFIX > name_max)
			found.push_back(&n);
	std::inplace_merge(found.begin(), found.begin() + static_cast<long>(own), found.end(),
			   [](const Name *a, const Name *b) { return a->at < b->at; });
	std::vector<std::string> out;
	out.reserve(found.size());
	for (const Name *n : found)
		out.push_back(n->name);
	return out;
}

int DirectoryNames::names(int dir, const struct stat &st, const std::string &base,
			  std::vector<std::string> &out)
{
	const auto now = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> lock(mutex_);
	Entry &e = dirs_[{st.st_dev, st.st_ino}];
	if (e.read == std::chrono::steady_clock::time_point() || now - e.read >= std::chrono::seconds(1)) {
		std::vector<std::string> all;
		if (int code = sys::read_dir(dir, all)) {
			dirs_.erase({st.st_dev, st.st_ino});
			return code;
		}
		e.names = LeftoverNames();
		for (const std::string &name : all)
			e.names.add(name);
		// How long a name may be decides which short forms are whose.
		e.name_max = e.names.has_short() ? name_max_of(dir) : NAME_MAX;
		e.read = now;
	}
	out = e.names.of(base, e.name_max);
	return 0;
}

void DirectoryNames::removed(const struct stat &st, const std::string &name)
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (auto it = dirs_.find({st.st_dev, st.st_ino}); it != dirs_.end())
		it->second.names.erase(name);
}

void DirectoryNames::left(const struct stat &st)
{
	std::lock_guard<std::mutex> lock(mutex_);
	dirs_.erase({st.st_dev, st.st_ino});
}

namespace {

// The names in in's directory that may be its leftovers, from cache, or
// read anew where there is none.
int names_of(const OpenedFile &in, DirectoryNames *cache, std::vector<std::string> &names)
{
	DirectoryNames once;
	return (cache != nullptr ? *cache : once).names(in.dir.get(), in.dir_st, in.base, names);
}

} // namespace

int list_leftovers(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		   DirectoryNames *cache, const std::function<int(const Leftover &)> &fn,
		   std::string &detail)
{
	std::vector<std::string> names;
	if (int code = names_of(in, cache, names)) {
		detail = "reading the directory " + sys::path_of(in.dir.get());
		return code;
	}
	return walk(in, meta, bufs, names, true,
		    [&](const Leftover &left, int, const struct stat &) { return fn(left); });
}

bool remove_leftovers(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		      DirectoryNames *cache)
{
	std::vector<std::string> names;
	if (names_of(in, cache, names) != 0)
		return false;
	const int dir = in.dir.get();
	bool the_file = false;
	walk(in, meta, bufs, names, false, [&](const Leftover &left, int, const struct stat &st) {
		struct stat now;
		// Still the file whose lock is held.
		if (left.removable && sys::stat(dir, left.name.c_str(), now, AT_SYMLINK_NOFOLLOW) == 0 &&
		    now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
		    sys::unlink(dir, left.name.c_str()) == 0) {
			the_file |= same_file(st, in.st);
			if (cache != nullptr)
				cache->removed(in.dir_st, left.name);
		}
		return 0;
	});
	return the_file;
}

int removable_space(const OpenedFile &in, const Meta &meta, const Buffers &bufs,
		    DirectoryNames *cache, const Owner &owner, off_t &bytes, Held &held)
{
	bytes = 0;
	held = {};
	std::vector<std::string> names;
	// A directory that cannot be read hides its leftovers from the upgrade
	// too.
	if (names_of(in, cache, names) != 0)
		return 0;
	return walk(in, meta, bufs, names, false, [&](const Leftover &left, int, const struct stat &st) {
		// A file of other names frees nothing when one goes.
		if (left.removable && st.st_nlink == 1) {
			bytes += static_cast<off_t>(st.st_blocks) * 512;
			const Held of = owner.holds(st);
			held.by_uid += of.by_uid;
			held.by_gid += of.by_gid;
		}
		return 0;
	});
}

int leftovers_of(const Name &name, BufferPool *pool, BufferPool *spare,
		 DirectoryNames *names, const std::function<int(const Leftover &)> &fn,
		 std::string &detail)
{
	BufferPool::Lease lease;
	if (int code = lease.acquire(pool, spare)) {
		detail = "allocating the upgrade's buffers";
		return code;
	}
	const Buffers &bufs = lease.get();
	OpenedFile in;
	Meta meta;
	int code = open_database(name, 0, bufs.input(), in, meta, detail, true);
	if (code != 0 && !in.fd.valid())
		return code;
	if (code != 0)
		meta = Meta{};
	detail.clear();
	return list_leftovers(in, meta, bufs, names, fn, detail);
}

} // namespace vesk
