// What an upgrade or a check of one file works with besides its name and
// the call's flags: the environment's settings and buffers, and the
// handle's progress.
#ifndef VESK_CONTEXT_H
#define VESK_CONTEXT_H

#include "buffers.h"
#include "leftovers.h"
#include "progress.h"

namespace vesk {

struct Context {
	bool locking = true;
	BufferPool *pool = nullptr;  // the environment's; null: buffers of the call's own
	BufferPool *spare = nullptr; // the handle's, where the environment's are lent
	Progress progress;
	DirectoryNames *names = nullptr; // null: each directory read anew
};

} // namespace vesk

#endif
