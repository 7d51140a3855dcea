// What this process's live upgrades and checks hold, which a lock cannot
// tell: to flock, another thread's lock is another process's.  So the files
// they hold locked and the names of the library's that are their own are
// recorded here, for the process, as long as they are held.
#ifndef VESK_FS_LIVE_RUNS_H
#define VESK_FS_LIVE_RUNS_H

#include <sys/stat.h>

#include <string>
#include <tuple>
#include <vector>

namespace vesk {

// A lock this process holds on a file (an original in hand, a run's own
// file, a leftover being told), recorded until drop(), which comes before
// the lock goes.
class HeldFile {
public:
	HeldFile() = default;
	HeldFile(const HeldFile &) = delete;
	HeldFile &operator=(const HeldFile &) = delete;
	HeldFile(HeldFile &&other) noexcept : held_(other.held_), dev_(other.dev_), ino_(other.ino_)
	{
		other.held_ = false;
	}
	HeldFile &operator=(HeldFile &&other) noexcept;
	~HeldFile() { drop(); }

	// The lock of the file st is of is taken.
	void hold(const struct stat &st);
	void drop() noexcept;

private:
	bool held_ = false;
	dev_t dev_ = 0;
	ino_t ino_ = 0;
};

// A name of the library's that a live run made beside a file, with each
// file it may hold there: the run's own, and the original it is swapped
// with or linked as.
class OwnName {
public:
	OwnName() = default;
	OwnName(const OwnName &) = delete;
	OwnName &operator=(const OwnName &) = delete;
	~OwnName() { drop(); }

	// name, in the directory dir is of, may hold the file st is of.
	void hold(const struct stat &dir, const std::string &name, const struct stat &st);
	void drop() noexcept;

	// The directory's device and inode, the name, the file's.
	using Key = std::tuple<dev_t, ino_t, std::string, dev_t, ino_t>;

private:
	std::vector<Key> keys_;
};

// Does this process hold the lock of the file st is of?
bool held_here(const struct stat &st);

// Is name, in the directory dir is of, holding the file st is of, a live
// run's own in this process?
bool own_name(const struct stat &dir, const std::string &name, const struct stat &st);

} // namespace vesk

#endif
