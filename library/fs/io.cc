#include "fs/io.h"

#include <atomic>

#include "fs/mount_ways.h"

namespace vesk {

// Set up on first use, once, whichever thread comes first.
static std::atomic<Io *> &current()
{
	static std::atomic<Io *> in_force{&default_io()};
	return in_force;
}

Io &io()
{
	return *current().load(std::memory_order_acquire);
}

Io *set_io(Io *replacement)
{
	forget_mount_ways();
	return current().exchange(replacement != nullptr ? replacement : &default_io());
}

} // namespace vesk
