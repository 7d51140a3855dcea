// The upgrade run: one environment, the named files upgraded in order.
#ifndef VESK_TOOL_UPGRADE_RUN_H
#define VESK_TOOL_UPGRADE_RUN_H

#include <cstdint>
#include <span>

// "vesk_upgrade": the first field of the tool's own messages and the error
// prefix of every library handle, which keeps the pointer.
extern const char *progname;

struct run_options {
	const char *home = nullptr;     // null: the library's default home
	std::uint32_t upgrade_flags = 0;
	bool no_locking = false;
	std::span<char *const> files;   // never empty
};

// Returns 0 when every file was upgraded (or a signal stopped the run
// between files), 1 after any failure, having reported it.  Leaves no
// library handle open.
int run_upgrade(const run_options &options);

#endif
