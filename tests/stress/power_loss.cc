#include "power_loss.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

namespace power_loss {

namespace {

// The unit in which a write survives or is lost. apply() and choices() must cut a write at the
// same boundaries.
constexpr off_t SECTOR = 512;
// Up to this many choices, every state is checked.
constexpr int ALL_STATES_UP_TO = 12;
// Once this many are stored, check() still counts calls but builds no more states.
constexpr std::size_t MAX_VIOLATIONS = 10;

[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

// A range of a file, and the whole of it, read past the seam.
Bytes range_of(int fd, off_t off, std::size_t len)
{
	Bytes bytes(len);
	// pread may return less than was asked for, so reading resumes at got until len bytes are in.
	for (std::size_t got = 0; got < len;) {
		ssize_t n = ::pread(fd, bytes.data() + got, len - got, off + off_t(got));
		if (n <= 0)
			fail("pread");
		got += static_cast<std::size_t>(n);
	}
	return bytes;
}

Bytes contents_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		fail("fstat");
	return range_of(fd, 0, std::size_t(st.st_size));
}

Attributes attributes_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		fail("fstat");
	Attributes a;
	a.uid = st.st_uid;
	a.gid = st.st_gid;
	// Only the permission, set-id and sticky bits are kept. Times are not part of Attributes here,
	// so a new file may differ from the original in those.
	a.mode = st.st_mode & 07777;
	char names[65536];
	ssize_t n = ::flistxattr(fd, names, sizeof names);
	// The list is a run of NUL-terminated names, hence the step of strlen + 1. An n of zero or
	// below ends the loop at once and leaves the map empty.
	for (const char *name = names; n > 0 && name < names + n; name += std::strlen(name) + 1) {
		char value[65536];
		ssize_t len = ::fgetxattr(fd, name, value, sizeof value);
		if (len >= 0)
			a.xattrs[name] = std::string(value, static_cast<std::size_t>(len));
	}
	return a;
}

std::pair<dev_t, ino_t> inode_of(int fd)
{
	struct stat st;
	if (::fstat(fd, &st) != 0)
		fail("fstat");
	return {st.st_dev, st.st_ino};
}

} // namespace

Simulator::Simulator(const std::string &dir, std::vector<Target> targets, Variant variant,
		     std::uint64_t seed, int states)
	: IoWrapper(vesk::posix_io()), variant_(variant), random_(seed), sample_(states)
{
	struct stat st;
	if (::stat(dir.c_str(), &st) != 0)
		fail("stat " + dir);
	// The directory is known by device and inode, so open() recognises it whatever path leads
	// there.
	dir_dev_ = st.st_dev;
	dir_ino_ = st.st_ino;
	DIR *d = ::opendir(dir.c_str());
	if (d == nullptr)
		fail("opendir " + dir);
	while (dirent *e = ::readdir(d)) {
		std::string name = e->d_name;
		if (name == "." || name == "..")
			continue;
		int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (fd < 0)
			continue;
		if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
			durable_names_[name] = add_file(fd);
			// A name outside this list counts as a temporary file in evaluate().
			initial_names_.push_back(name);
		}
		::close(fd);
	}
	::closedir(d);
	for (Target &t : targets) {
		auto it = durable_names_.find(t.name);
		if (it == durable_names_.end())
			throw std::runtime_error("no file " + t.name + " in " + dir);
		const File &f = files_[it->second];
		// The bytes and attributes are copied, because those in files_ move on with each modelled
		// fsync while the comparison needs the state at the start.
		expects_.push_back({std::move(t), it->second, f.durable_attributes, f.durable, {}});
	}
	// Installed last: if anything above throws, the destructor does not run, and the previous Io
	// is still in place.
	previous_ = vesk::set_io(this);
}

Simulator::~Simulator()
{
	vesk::set_io(previous_);
}

Simulator::Id Simulator::add_file(int fd)
{
	File f;
	f.durable = contents_of(fd);
	f.durable_attributes = f.now = attributes_of(fd);
	files_.push_back(std::move(f));
	// An id is an index into files_, which only grows, so ids stay valid while references into it
	// may not.
	const Id id = Id(files_.size() - 1);
	by_inode_[inode_of(fd)] = id;
	return id;
}

Simulator::Id Simulator::file_of(int fd) const
{
	auto it = fds_.find(fd);
	// -1 stands for a descriptor the model does not follow; record() ignores it.
	return it == fds_.end() ? -1 : it->second;
}

bool Simulator::watched_dir(int fd) const
{
	return std::find(dir_fds_.begin(), dir_fds_.end(), fd) != dir_fds_.end();
}

void Simulator::record(Id id, Change change)
{
	if (id < 0)
		return;
	File &f = files_[id];
	// In this variant attribute changes wait outside f.changes, where check() does not see them,
	// until an fsync of the file has passed.
	if (change.kind == Change::attrs && variant_ == Variant::attributes_after_fsync)
		f.deferred.push_back(std::move(change));
	else
		f.changes.push_back(std::move(change));
}

// After a call (named call, which returned result) that may have changed
// the attributes of fd's file.
int Simulator::attributes_set(int fd, int result, const char *call)
{
	const Id id = file_of(fd);
	if (result == 0 && id >= 0)
		record_attributes(id, fd);
	check(call);
	return result;
}

void Simulator::record_attributes(Id id, int fd)
{
	File &f = files_[id];
	// The attributes are read back and compared with the last ones seen, so side effects count
	// too, such as set-id bits that a chown clears. A call that changes nothing still records an
	// empty change, which takes one choice in check().
	const Attributes now = attributes_of(fd);
	Change c{Change::attrs};
	if (now.uid != f.now.uid)
		c.attributes.uid = now.uid;
	if (now.gid != f.now.gid)
		c.attributes.gid = now.gid;
	if (now.mode != f.now.mode)
		c.attributes.mode = now.mode;
	for (const auto &[name, value] : now.xattrs)
		if (!f.now.xattrs.contains(name) || f.now.xattrs.at(name) != value)
			c.attributes.xattrs[name] = value;
	for (const auto &[name, value] : f.now.xattrs)
		if (!now.xattrs.contains(name))
			c.attributes.xattrs[name] = std::nullopt;
	f.now = now;
	record(id, std::move(c));
}

// Applies to bytes and attributes what of c kept() says survives: each
// 512-byte piece of a write is asked on its own, as a write may be torn.
template <class Kept>
void Simulator::apply(const Change &c, Bytes &bytes, Attributes &a, Kept &&kept)
{
	switch (c.kind) {
	case Change::write:
		// A write of 1000 bytes at offset 700 starts with s = 512 and gives three pieces, 700 to
		// 1024, 1024 to 1536 and 1536 to 1700, each with its own call of kept().
		for (off_t s = c.off / SECTOR * SECTOR; s < c.off + off_t(c.data.size()); s += SECTOR) {
			if (!kept())
				continue;
			const off_t from = std::max(s, c.off);
			const off_t to = std::min(s + SECTOR, c.off + off_t(c.data.size()));
			// If an earlier piece was lost, the resize fills its place with zeros, as a hole would
			// read.
			if (bytes.size() < std::size_t(to))
				bytes.resize(std::size_t(to));
			std::copy(c.data.begin() + (from - c.off), c.data.begin() + (to - c.off),
				  bytes.begin() + from);
		}
		break;
	case Change::resize:
		if (kept())
			bytes.resize(std::size_t(c.size));
		break;
	case Change::attrs:
		if (!kept())
			break;
		if (c.attributes.uid)
			a.uid = *c.attributes.uid;
		if (c.attributes.gid)
			a.gid = *c.attributes.gid;
		if (c.attributes.mode)
			a.mode = *c.attributes.mode;
		for (const auto &[name, value] : c.attributes.xattrs) {
			if (value)
				a.xattrs[name] = *value;
			else
				a.xattrs.erase(name);
		}
		break;
	}
}

// The number of choices apply() asks of c.
std::size_t Simulator::choices(const Change &c)
{
	if (c.kind != Change::write)
		return 1;
	// Must equal the number of kept() calls in apply(). For 1000 bytes at offset 700: 2211 / 512 -
	// 700 / 512 = 4 - 1 = 3.
	return std::size_t((c.off + off_t(c.data.size()) + SECTOR - 1) / SECTOR - c.off / SECTOR);
}

void Simulator::bind(std::map<std::string, Id> &names, const Entry &e)
{
	// An entry is applied whole, so both names of a rename change together or not at all. A name
	// without an id is removed.
	for (const auto &[name, id] : e) {
		if (id)
			names[name] = *id;
		else
			names.erase(name);
	}
}

// Everything unsynced of the file kept.
void Simulator::make_durable(Id id)
{
	File &f = files_[id];
	for (const Change &c : f.changes)
		apply(c, f.durable, f.durable_attributes, [] { return true; });
	f.changes.clear();
}

void Simulator::sync_dir()
{
	for (const Entry &e : entries_)
		bind(durable_names_, e);
	entries_.clear();
}

void Simulator::returned(const std::string &name, int code)
{
	// From a success on, the name must lead to this file in every state checked. If the rename is
	// still unsynced, the state that loses it shows the old file and is reported. A failure leaves
	// final as it was.
	for (Expect &e : expects_) {
		if (e.target.name != name || code != 0)
			continue;
		// The file the name leads to now, all entries applied.
		e.final = durable_names_.contains(name) ? std::optional(durable_names_[name])
							  : std::nullopt;
		// Later entries override earlier ones, so the last binding of the name wins.
		for (const Entry &entry : entries_)
			for (const auto &[n, id] : entry)
				if (n == name)
					e.final = id;
	}
	just_succeeded_ = code == 0;
	check("return");
}

void Simulator::violation(const std::string &what)
{
	if (violations_.size() < MAX_VIOLATIONS)
		violations_.push_back(what);
}

void Simulator::check(const char *call)
{
	boundaries_++;
	if (violations_.size() >= MAX_VIOLATIONS)
		return;
	// The choices, in the order evaluate() takes them: each directory
	// entry, then each change of each file that a name may lead to (a
	// write one per sector it touches).
	std::size_t n = entries_.size();
	// The files that a name may lead to.
	std::set<Id> ids;
	// Files that no durable or pending name leads to are left out, as their changes could not show
	// and would only multiply the states.
	for (const auto &[name, id] : durable_names_)
		ids.insert(id);
	for (const Entry &e : entries_)
		for (const auto &[name, id] : e)
			if (id)
				ids.insert(*id);
	for (Id id : ids)
		for (const Change &c : files_[id].changes)
			n += choices(c);
	std::vector<bool> keep(n);
	if (n <= ALL_STATES_UP_TO) {
		// Bit i decides choice i, so twelve choices give 4096 states, and none gives the single
		// durable state.
		for (std::uint64_t bits = 0; bits < (std::uint64_t(1) << n); bits++) {
			for (std::size_t i = 0; i < n; i++)
				keep[i] = (bits >> i) & 1;
			evaluate(keep, ids, call);
		}
		return;
	}
	// Nothing kept, everything kept, and samples that keep more or less.
	std::uniform_real_distribution<double> uniform(0, 1);
	for (int s = 0; s < sample_ + 2; s++) {
		// The draws lie in [0, 1), so p = 0 keeps nothing and p = 1 everything. Each further
		// sample draws its own p, which gives sparse states as well as nearly full ones.
		const double p = s == 0 ? 0 : s == 1 ? 1 : uniform(random_);
		for (std::size_t i = 0; i < n; i++)
			keep[i] = uniform(random_) < p;
		evaluate(keep, ids, call);
	}
}

void Simulator::evaluate(const std::vector<bool> &keep, const std::set<Id> &ids,
			 const char *call)
{
	states_++;
	std::size_t k = 0;
	std::map<std::string, Id> names = durable_names_;
	for (const Entry &e : entries_)
		if (keep[k++])
			bind(names, e);
	// What each file holds in this state.
	std::map<Id, std::pair<Bytes, Attributes>> state;
	for (Id id : ids) {
		const File &f = files_[id];
		Bytes bytes = f.durable;
		Attributes a = f.durable_attributes;
		for (const Change &c : f.changes)
			apply(c, bytes, a, [&] { return bool(keep[k++]); });
		state[id] = {std::move(bytes), std::move(a)};
	}

	const std::string where = "after call " + std::to_string(boundaries_) + " (" + call + "): ";
	// A second name of a file that a file's own name holds too (the
	// original linked across a rename) is no other file.
	std::set<Id> at_known, others;
	for (const auto &[name, id] : names)
		if (std::find(initial_names_.begin(), initial_names_.end(), name) !=
		    initial_names_.end())
			at_known.insert(id);
	for (const auto &[name, id] : names)
		if (std::find(initial_names_.begin(), initial_names_.end(), name) ==
			    initial_names_.end() &&
		    !at_known.contains(id))
			others.insert(id);
	const int temporaries = int(others.size());
	if (temporaries > 1)
		violation(where + std::to_string(temporaries) + " temporary files");
	if (just_succeeded_ && temporaries > 0)
		violation(where + "a temporary file is left after the upgrade returned success");
	for (const Expect &e : expects_) {
		auto it = names.find(e.target.name);
		if (it == names.end()) {
			violation(where + e.target.name + " is gone");
			continue;
		}
		const auto &[bytes, a] = state[it->second];
		if (e.final && it->second != *e.final) {
			violation(where + e.target.name + " holds " +
				  (it->second == e.original ? "the old file" : "another file") +
				  " after its upgrade returned success");
			continue;
		}
		if (it->second == e.original) {
			if (bytes != e.bytes || a != e.attributes)
				violation(where + e.target.name + ": the original was changed");
			continue;
		}
		if (std::string why = e.target.upgraded(bytes); !why.empty())
			violation(where + e.target.name + " holds an incomplete new file: " + why);
		if (a != e.attributes)
			violation(where + e.target.name + " holds a new file without the original's "
					 "owner, mode or attributes");
	}
}

void Simulator::after(const vesk::CallArgs &args, int)
{
	// The calls that change the model are checked once they are recorded.
	switch (args.call) {
	case vesk::Call::open: case vesk::Call::pwrite: case vesk::Call::copy_range:
	case vesk::Call::clone: case vesk::Call::allocate: case vesk::Call::truncate:
	case vesk::Call::fsync: case vesk::Call::fchmod: case vesk::Call::fchown:
	case vesk::Call::copy_xattrs: case vesk::Call::copy_acl: case vesk::Call::rename:
	case vesk::Call::exchange: case vesk::Call::link: case vesk::Call::unlink:
		return;
	default:
		just_succeeded_ = false;
		check(vesk::call_name(args.call));
	}
}

int Simulator::open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		    int &fd)
{
	just_succeeded_ = false;
	if (int code = IoWrapper::open(dirfd, path, flags, mode, resolve, fd))
		return code;
	struct stat st;
	if (::fstat(fd, &st) != 0)
		fail("fstat");
	if (S_ISDIR(st.st_mode)) {
		if (st.st_dev == dir_dev_ && st.st_ino == dir_ino_)
			dir_fds_.push_back(fd);
	} else if (S_ISREG(st.st_mode)) {
		// A file created in the watched directory starts with no durable bytes, and its name is
		// one more pending entry: a power cut may leave the name without the data, or neither.
		if ((flags & O_CREAT) != 0 && watched_dir(dirfd)) {
			// Made now (O_EXCL): empty, with the attributes it was made
			// with, and its name unsynced.
			File f;
			f.durable_attributes = f.now = attributes_of(fd);
			files_.push_back(std::move(f));
			const Id id = Id(files_.size() - 1);
			// Overwrites any older mapping, since the file system may reuse the inode number of a
			// deleted file.
			by_inode_[{st.st_dev, st.st_ino}] = id;
			entries_.push_back({{path, id}});
			fds_[fd] = id;
		} else if (auto it = by_inode_.find({st.st_dev, st.st_ino}); it != by_inode_.end()) {
			fds_[fd] = it->second;
		}
	}
	check("open");
	return 0;
}

int Simulator::close(int fd)
{
	// Forgotten before the real close, after which the number may be given to another file.
	fds_.erase(fd);
	std::erase(dir_fds_, fd);
	return IoWrapper::close(fd);
}

int Simulator::pwrite(int fd, const void *buf, std::size_t len, off_t off, std::size_t &done)
{
	int code = IoWrapper::pwrite(fd, buf, len, off, done);
	if (code == 0 && done > 0) {
		const auto *p = static_cast<const std::uint8_t *>(buf);
		// Only the done bytes are recorded, so a short write is modelled as short.
		record(file_of(fd), {Change::write, off, Bytes(p, p + done)});
	}
	check("pwrite");
	return code;
}

int Simulator::copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
			  std::size_t &done)
{
	int code = IoWrapper::copy_range(in, in_off, out, out_off, len, done);
	// The copied bytes never pass through the caller, so they are read back from the source range.
	if (code == 0 && done > 0)
		record(file_of(out), {Change::write, out_off, range_of(in, in_off, done)});
	check("copy_range");
	return code;
}

int Simulator::clone(int in, int out, off_t len)
{
	int r = IoWrapper::clone(in, out, len);
	// Modelled as one write from offset 0, so parts of the clone may survive without the rest.
	if (r == 0)
		record(file_of(out), {Change::write, 0, contents_of(in)});
	check("clone");
	return r;
}

int Simulator::allocate(int fd, off_t off, off_t len)
{
	int r = IoWrapper::allocate(fd, off, len);
	if (r == 0) {
		struct stat st;
		if (::fstat(fd, &st) != 0)
			fail("fstat");
		// Only the size is modelled, and it never shrinks: with 4096 bytes in the file, allocating
		// 8192 from offset 0 records 8192, while allocating 1024 leaves 4096.
		record(file_of(fd), {Change::resize, 0, {}, std::max(st.st_size, off + len)});
	}
	check("allocate");
	return r;
}

int Simulator::truncate(int fd, off_t len)
{
	int r = IoWrapper::truncate(fd, len);
	if (r == 0)
		record(file_of(fd), {Change::resize, 0, {}, len});
	check("truncate");
	return r;
}

int Simulator::fsync(int fd)
{
	int r = IoWrapper::fsync(fd);
	if (r == 0) {
		// Syncing the directory makes names durable but not the contents of the files they lead
		// to, so a rename synced ahead of its file's data shows up as an incomplete file.
		if (watched_dir(fd)) {
			if (variant_ != Variant::no_directory_fsync)
				sync_dir();
		} else if (Id id = file_of(fd); id >= 0) {
			File &f = files_[id];
			switch (variant_) {
			case Variant::no_file_fsync:
				break;
			case Variant::rename_before_fsync:
				// The real fsync has been made, but in the model the changes stay pending until
				// move() has checked the next rename or exchange.
				f.fsync_deferred = true;
				break;
			case Variant::attributes_after_fsync:
				make_durable(id);
				// The waiting attribute changes become pending only after the data is durable, so
				// they need another fsync to survive for certain. The clear() matters because a
				// moved-from vector has unspecified contents.
				f.changes = std::move(f.deferred);
				f.deferred.clear();
				break;
			default:
				make_durable(id);
			}
		}
	}
	check("fsync");
	return r;
}

int Simulator::fchmod(int fd, mode_t mode)
{
	return attributes_set(fd, IoWrapper::fchmod(fd, mode), "fchmod");
}

int Simulator::fchown(int fd, uid_t uid, gid_t gid)
{
	return attributes_set(fd, IoWrapper::fchown(fd, uid, gid), "fchown");
}

int Simulator::copy_xattrs(int from, int to, std::string &failed)
{
	// The file written to is the one whose attributes are read back, not the source.
	return attributes_set(to, IoWrapper::copy_xattrs(from, to, failed), "xattrs");
}

int Simulator::copy_acl(int from, int to)
{
	return attributes_set(to, IoWrapper::copy_acl(from, to), "acl");
}

// The file of the model a name in the watched directory leads to.
std::optional<Simulator::Id> Simulator::file_at(int dirfd, const char *name) const
{
	struct stat st;
	// The lookup asks the real directory, so it reflects the calls made so far, synced or not.
	// Links are not followed, as the entry itself is what a rename moves.
	if (!watched_dir(dirfd) || ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
		return std::nullopt;
	auto it = by_inode_.find({st.st_dev, st.st_ino});
	return it == by_inode_.end() ? std::nullopt : std::optional(it->second);
}

int Simulator::rename(int olddir, const char *oldname, int newdir, const char *newname,
		      unsigned flags)
{
	return move(olddir, oldname, newdir, newname, false, flags);
}

int Simulator::exchange(int olddir, const char *oldname, int newdir, const char *newname)
{
	if (exchange_refused_)
		return EINVAL;
	return move(olddir, oldname, newdir, newname, true, 0);
}

int Simulator::link(int olddir, const char *oldname, int newdir, const char *newname)
{
	const std::optional<Id> from = file_at(olddir, oldname);
	int r = IoWrapper::link(olddir, oldname, newdir, newname);
	if (r == 0 && from && watched_dir(newdir))
		entries_.push_back({{newname, *from}});
	check("link");
	return r;
}

// A rename, or an exchange, which binds both names at once: one directory
// entry either way.
int Simulator::move(int olddir, const char *oldname, int newdir, const char *newname,
		    bool exchange, unsigned flags)
{
	// Looked up before the call, because afterwards the names lead to other files or to none.
	const std::optional<Id> from = file_at(olddir, oldname), to = file_at(newdir, newname);
	int r = exchange ? IoWrapper::exchange(olddir, oldname, newdir, newname)
			 : IoWrapper::rename(olddir, oldname, newdir, newname, flags);
	// After a rename the old name is gone; after an exchange it leads to the file that newname
	// had.
	if (r == 0 && from && watched_dir(newdir))
		entries_.push_back({{newname, *from}, {oldname, exchange ? to : std::optional<Id>()}});
	check(exchange ? "exchange" : "rename");
	// The flush that the library made before the swap, as it would come
	// after it.
	if (variant_ == Variant::rename_before_fsync) {
		for (File &f : files_)
			if (f.fsync_deferred) {
				// The position in files_ is the id.
				make_durable(Id(&f - files_.data()));
				f.fsync_deferred = false;
			}
		check("fsync after the rename");
	}
	return r;
}

int Simulator::unlink(int dirfd, const char *name)
{
	int r = IoWrapper::unlink(dirfd, name);
	// The file stays in the model, because until the directory is synced a power cut can bring the
	// name back. A temporary file unlinked but not synced therefore still counts as left over in
	// some states.
	if (r == 0 && watched_dir(dirfd))
		entries_.push_back({{name, std::nullopt}});
	check("unlink");
	return r;
}

} // namespace power_loss
