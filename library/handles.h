// What lies behind the opaque handles.
#ifndef VESK_HANDLES_H
#define VESK_HANDLES_H

#include <cstdio>
#include <string>

#include "buffers.h"

struct vesk_env {
	std::FILE *error_stream = nullptr; // null: standard error
	const char *error_prefix = nullptr;
	bool locking = true;
	bool opened = false;
	std::string home;
	vesk::BufferPool buffers;
};

struct vesk_db {
	vesk_env *env = nullptr;
	std::FILE *error_stream = nullptr;
	const char *error_prefix = nullptr;
};

#endif
