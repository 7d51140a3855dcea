// What lies behind the opaque handles.
#ifndef VESK_API_HANDLES_H
#define VESK_API_HANDLES_H

#include <atomic>
#include <string>

#include "api/report.h"
#include "buffers.h"
#include "leftovers.h"
#include "upgrade.h"

struct vesk_env {
	vesk::Reporter reporter;
	bool locking = true;
	bool opened = false;
	std::string home;
	vesk::BufferPool buffers;
	vesk::DirectoryNames names;
};

struct vesk_db {
	vesk_env *env = nullptr;
	vesk::Reporter reporter;
	vesk_progress_fn *progress = nullptr;
	void *progress_arg = nullptr;
	// vesk_db_interrupt: set from any thread or a signal handler, ended
	// with the upgrade or check it stops.
	std::atomic<bool> interrupted{false};
	static_assert(std::atomic<bool>::is_always_lock_free);
	vesk::BufferPool buffers; // where the environment's are lent to another handle
	// Of the last upgrade, where it succeeded.
	bool upgraded = false;
	vesk::Outcome outcome;
};

#endif
