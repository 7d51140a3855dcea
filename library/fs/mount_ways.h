// What each mount was found able to do for a swap, and whether it keeps
// quotas, learned at the first file that tried and kept for the process: a
// file system that cannot exchange or link says so at every try, which
// over a network is a round trip each, and upgrades run on many threads at
// once.
#ifndef VESK_FS_MOUNT_WAYS_H
#define VESK_FS_MOUNT_WAYS_H

#include <sys/types.h>

#include <compare>
#include <cstdint>

namespace vesk {

// A mount as the kernel names it now: its id (0 where the kernel gives
// none), the device and the file system's type.  An id given again to
// another mount costs at most a try, or a rename where an exchange could
// be had: every swap makes its checks whatever was learned.
struct MountKey {
	std::uint64_t id = 0;
	dev_t dev = 0;
	long type = 0;
	auto operator<=>(const MountKey &) const = default;
};

// user_quota, group_quota, project_quota: does the file system keep
// quotas of the kind?
enum class Way { exchange, link, user_quota, group_quota, project_quota };

enum class Learned { not_yet, works, fails };

Learned known(const MountKey &mount, Way way);
void learned(const MountKey &mount, Way way, bool works);

// A number the file system shows of itself that changes only when someone
// tunes it (ext4's reserved clusters): false where none was kept yet.
// Whoever keeps one looks again where its answer matters most.
bool known_value(const MountKey &mount, unsigned long long &value);
void learned_value(const MountKey &mount, unsigned long long value);
void forget_value(const MountKey &mount);

// What was learned through one Io need not hold for another.
void forget_mount_ways();

} // namespace vesk

#endif
