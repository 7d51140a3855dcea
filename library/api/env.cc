#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "api/boundary.h"
#include "api/handles.h"
#include "env_file.h"
#include "fs/sys.h"

namespace {

constexpr std::uint32_t OPEN_FLAGS = VESK_CREATE | VESK_HOME_FROM_ENV |
				     VESK_PAGE_BUFFER | VESK_ENV_JOIN | VESK_ENV_PRIVATE;
constexpr int DEFAULT_MODE = 0660;

std::atomic<bool> panic_check{true};

int open_env(vesk_env *env, const char *home, std::uint32_t flags, int mode, std::string &detail)
{
	if (env->opened || (flags & ~OPEN_FLAGS) != 0 ||
	    mode < 0 || mode > 07777)
		return EINVAL;
	const bool join = (flags & VESK_ENV_JOIN) != 0;
	const bool private_env = (flags & VESK_ENV_PRIVATE) != 0;
	if (join && private_env)
		return EINVAL;
	// An open that does not join must ask for the page buffer, even a private one.
	if (!join && (flags & VESK_PAGE_BUFFER) == 0)
		return EINVAL;

	std::string dir = ".";
	// A home given by the caller wins over VESK_HOME, which counts only with VESK_HOME_FROM_ENV;
	// with neither, it is the current directory.
	if (home != nullptr)
		dir = home;
	else if (const char *from_env = std::getenv("VESK_HOME");
		 from_env != nullptr && (flags & VESK_HOME_FROM_ENV) != 0)
		dir = from_env;
	// untested: the other ways gcov counts here are an exception's clean-up
	detail = dir.empty() ? "home \"\", an empty name" : "home " + dir;
	struct stat st;
	if (int code = vesk::sys::stat(AT_FDCWD, dir.c_str(), st))
		return code;
	if (!S_ISDIR(st.st_mode))
		return ENOTDIR;

	// Before anything is written into home, so that a failed open leaves
	// it as it was.
	if ((flags & VESK_PAGE_BUFFER) != 0) {
		if (int code = env->buffers.allocate()) {
			detail = "allocating the page buffer";
			return code;
		}
	}
	// Set ahead of the calls it describes; noted() drops it if they succeed.
	detail = "environment file " + dir + "/" + vesk::ENV_FILE;
	if (join) {
		if (int code = vesk::join_env_file(dir, panic_check.load()))
			return code;
	} else if (!private_env) {
		if (int code = vesk::ensure_env_file(dir, (flags & VESK_CREATE) != 0,
						     mode != 0 ? mode : DEFAULT_MODE))
			return code;
	}
	// Set last, so a failed open can be tried again on the same handle; a page buffer already
	// allocated is kept for it.
	env->home = std::move(dir);
	env->opened = true;
	return 0;
}

} // namespace

extern "C" {

int vesk_env_set_panicstate(int on)
{
	panic_check.store(on != 0);
	return 0;
}

int vesk_env_create(vesk_env **envp, uint32_t flags)
{
	if (envp == nullptr)
		return EINVAL;
	*envp = nullptr;
	if (flags != 0)
		return EINVAL;
	*envp = new (std::nothrow) vesk_env;
	return *envp != nullptr ? 0 : ENOMEM;
}

void vesk_env_set_error_stream(vesk_env *env, FILE *stream)
{
	if (env != nullptr)
		env->reporter.set_stream(stream);
}

void vesk_env_set_error_prefix(vesk_env *env, const char *prefix)
{
	if (env != nullptr)
		env->reporter.set_prefix(prefix);
}

int vesk_env_set_mutexlocks(vesk_env *env, int on)
{
	if (env == nullptr)
		return EINVAL;
	return vesk::noted(env->reporter, [&](std::string &) {
		// Database calls read locking as a plain bool, so it is fixed once the environment is
		// open.
		if (env->opened)
			return EINVAL;
		env->locking = on != 0;
		return 0;
	});
}

int vesk_env_open(vesk_env *env, const char *home, uint32_t flags, int mode)
{
	if (env == nullptr)
		return EINVAL;
	return vesk::noted(env->reporter, [&](std::string &detail) {
		return open_env(env, home, flags, mode, detail);
	});
}

void vesk_env_report_error(vesk_env *env, int code, const char *fmt, ...)
{
	if (env == nullptr)
		return;
	std::va_list args;
	va_start(args, fmt);
	env->reporter.report(code, fmt, args);
	va_end(args);
}

const char *vesk_env_detail(const vesk_env *env)
{
	return env != nullptr ? env->reporter.detail() : nullptr;
}

// Frees the handle whatever the flags. Databases made from it keep a plain pointer to it, so they
// must make no file calls afterwards.
int vesk_env_close(vesk_env *env, uint32_t flags)
{
	if (env == nullptr)
		return EINVAL;
	// untested: delete's own test of a null pointer: env is not null here
	delete env;
	return flags != 0 ? EINVAL : 0;
}

} // extern "C"
