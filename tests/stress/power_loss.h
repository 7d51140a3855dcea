// A model of what a power loss may keep of the files an upgrade touches,
// fed by every call the library makes through its I/O seam.  It holds the
// weakest persistence POSIX file systems give:
// - a file's data, size and attributes (owner, mode, extended attributes,
//   ACL) are durable once an fsync of that file follows them; until then
//   any of the unsynced changes may be lost, and a write may be torn at
//   512-byte boundaries;
// - a directory entry (create, rename, exchange, unlink) is durable once
//   an fsync of its directory follows it; until then any may be lost,
//   whatever became of the others.
// After every call it builds the states a power loss could leave (all of
// them where they are few, a seeded sample where they are many) and checks
// each against what the upgrade promises: every name under test holds its
// original, byte for byte and with its attributes, or a complete new file
// with the same attributes; at most one temporary file lies beside them;
// and once an upgrade has returned success, only its new file.
#ifndef POWER_LOSS_H
#define POWER_LOSS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/io.h"

namespace power_loss {

using Bytes = std::vector<std::uint8_t>;

struct Attributes {
	uid_t uid = 0;
	gid_t gid = 0;
	mode_t mode = 0;
	std::map<std::string, std::string> xattrs; // ACLs included
	bool operator==(const Attributes &) const = default;
};

// The calls as the shipped library makes them, or as a library that got
// the order wrong would have: the simulator then sees them so.
enum class Variant {
	shipped,
	no_file_fsync,          // the new file is never flushed
	attributes_after_fsync, // owner, mode and the rest given after its flush
	no_directory_fsync,     // the directory is not flushed after the rename
	rename_before_fsync,    // the new file flushed only after its rename
};

// A database file under test, in the watched directory.
struct Target {
	std::string name;
	// "" when bytes are a complete upgrade of the original, else why not.
	std::function<std::string(const Bytes &)> upgraded;
};

class Simulator final : public vesk::IoWrapper {
public:
	// Watches dir, whose files as they are now count as durable.  states
	// bounds the sample drawn where the states a call leaves are many.
	Simulator(const std::string &dir, std::vector<Target> targets, Variant variant,
		  std::uint64_t seed, int states);
	~Simulator() override;
	Simulator(const Simulator &) = delete;
	Simulator &operator=(const Simulator &) = delete;

	// The upgrade of the target named returned code.
	void returned(const std::string &name, int code);
	// The directory's file system refuses to exchange names, as FUSE ones
	// do: the swap is the rename with a link.
	void refuse_exchange() { exchange_refused_ = true; }

	// What the checks found (the first few), and how much they looked at.
	const std::vector<std::string> &violations() const { return violations_; }
	long states_checked() const { return states_; }
	long boundaries() const { return boundaries_; }

	void after(const vesk::CallArgs &args, int code) override;
	int open(int dirfd, const char *path, int flags, mode_t mode, unsigned resolve,
		 int &fd) override;
	int close(int fd) override;
	int pwrite(int fd, const void *buf, std::size_t len, off_t off, std::size_t &done) override;
	int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
		       std::size_t &done) override;
	int clone(int in, int out, off_t len) override;
	int allocate(int fd, off_t off, off_t len) override;
	int truncate(int fd, off_t len) override;
	int fsync(int fd) override;
	int fchmod(int fd, mode_t mode) override;
	int fchown(int fd, uid_t uid, gid_t gid) override;
	int copy_xattrs(int from, int to, std::string &failed) override;
	int copy_acl(int from, int to) override;
	int rename(int olddir, const char *oldname, int newdir, const char *newname,
		   unsigned flags) override;
	int exchange(int olddir, const char *oldname, int newdir, const char *newname) override;
	int link(int olddir, const char *oldname, int newdir, const char *newname) override;
	int unlink(int dirfd, const char *name) override;

private:
	using Id = int; // a file of the model; a new one for each file created

	struct AttributeChange {
		std::optional<uid_t> uid;
		std::optional<gid_t> gid;
		std::optional<mode_t> mode;
		std::map<std::string, std::optional<std::string>> xattrs;
	};
	// An unsynced change to a file.
	struct Change {
		enum Kind { write, resize, attrs } kind;
		off_t off = 0;	 // write
		Bytes data = {}; // write
		off_t size = 0;	 // resize
		AttributeChange attributes = {};
	};
	struct File {
		Bytes durable;
		Attributes durable_attributes, now;
		std::vector<Change> changes;  // since its last fsync, in order
		std::vector<Change> deferred; // attributes_after_fsync: until then
		bool fsync_deferred = false;  // rename_before_fsync
	};
	// An unsynced directory entry: names bound to a file, or to none.
	using Entry = std::vector<std::pair<std::string, std::optional<Id>>>;
	struct Expect {
		Target target;
		Id original = -1;
		Attributes attributes;
		Bytes bytes;
		// Once its upgrade has returned success: the file its name must
		// lead to in every state from then on.
		std::optional<Id> final;
	};

	template <class Kept>
	static void apply(const Change &c, Bytes &bytes, Attributes &a, Kept &&kept);
	static std::size_t choices(const Change &c);
	static void bind(std::map<std::string, Id> &names, const Entry &e);
	Id file_of(int fd) const;
	std::optional<Id> file_at(int dirfd, const char *name) const;
	int move(int olddir, const char *oldname, int newdir, const char *newname, bool exchange,
		 unsigned flags);
	bool watched_dir(int fd) const;
	Id add_file(int fd);
	void record(Id id, Change change);
	int attributes_set(int fd, int result, const char *call);
	void record_attributes(Id id, int fd);
	void make_durable(Id id);
	void sync_dir();
	void check(const char *call);
	void evaluate(const std::vector<bool> &keep, const std::set<Id> &ids, const char *call);
	void violation(const std::string &what);

	Variant variant_;
	std::mt19937_64 random_;
	int sample_;
	dev_t dir_dev_ = 0;
	ino_t dir_ino_ = 0;
	std::vector<File> files_;
	std::map<std::pair<dev_t, ino_t>, Id> by_inode_;
	std::map<int, Id> fds_;
	std::vector<int> dir_fds_;
	std::map<std::string, Id> durable_names_;
	std::vector<Entry> entries_;
	std::vector<std::string> initial_names_;
	std::vector<Expect> expects_;
	bool just_succeeded_ = false; // no call since an upgrade returned success
	bool exchange_refused_ = false;
	std::vector<std::string> violations_;
	long states_ = 0, boundaries_ = 0;
	vesk::Io *previous_;
};

} // namespace power_loss

#endif
