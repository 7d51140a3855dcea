// The environment file .vesk-env in an environment's home.
#ifndef VESK_ENV_FILE_H
#define VESK_ENV_FILE_H

#include <sys/types.h>

#include <string>

namespace vesk {

constexpr const char *ENV_FILE = ".vesk-env";

// Joining: the file must be there and well formed; one marked failed is
// VESK_ENV_FAILED while panic_check is on.
int join_env_file(const std::string &home, bool panic_check);

// Creates the file (mode as its permission bits) unless it is there; create
// says whether it may.
int ensure_env_file(const std::string &home, bool create, mode_t mode);

} // namespace vesk

#endif
