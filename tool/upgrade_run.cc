#include "upgrade_run.h"

#include <cstdio>

#include "interrupt.h"
#include "vesk.h"

const char *progname = "vesk_upgrade";

// The open-flag words of the two attempts: join the environment recorded in
// home; failing that, a private one with a page buffer.
constexpr std::uint32_t ENV_OPEN_FIRST_FLAGS = VESK_ENV_JOIN | VESK_HOME_FROM_ENV;
constexpr std::uint32_t ENV_OPEN_RETRY_FLAGS =
	VESK_ENV_PRIVATE | VESK_PAGE_BUFFER | VESK_HOME_FROM_ENV | VESK_CREATE;
static_assert(ENV_OPEN_FIRST_FLAGS == 0x8100 && ENV_OPEN_RETRY_FLAGS == 0x22101);

// Upgrades one file through a handle of its own, which is closed whatever
// happens.  Returns 0, or the code of the failure it reported.
static int upgrade_one_file(vesk_env *env, const char *file, std::uint32_t flags)
{
	vesk_db *db;
	int code = vesk_create(&db, env, 0);

	if (code != 0) {
		std::fprintf(stderr, "%s: vesk_create: %s\n", progname,
			     vesk_strerror(code));
		return code;
	}
	vesk_db_set_error_stream(db, stderr);
	vesk_db_set_error_prefix(db, progname);

	int result = vesk_db_upgrade(db, file, flags);
	if (result != 0)
		vesk_db_report_error(db, result, "VESK->upgrade: %s", file);

	int close_code = vesk_db_close(db, 0);
	if (close_code != 0 && result == 0) {
		// db is gone; only the environment can still report.
		vesk_env_report_error(env, close_code, "VESK->close: %s", file);
		result = close_code;
	}
	return result;
}

// The part of a run that has an environment: configured, opened, then used
// for each file in turn.  Returns 0, or 1 after a failure it reported.
static int use_environment(vesk_env *env, const run_options &options)
{
	vesk_env_set_error_stream(env, stderr);
	vesk_env_set_error_prefix(env, progname);

	if (options.no_locking) {
		int code = vesk_env_set_mutexlocks(env, 0);
		if (code != 0) {
			vesk_env_report_error(env, code, "set_mutexlocks");
			return 1;
		}
	}

	// Only the second attempt's failure means anything to the user.
	if (vesk_env_open(env, options.home, ENV_OPEN_FIRST_FLAGS, 0) != 0) {
		int code = vesk_env_open(env, options.home, ENV_OPEN_RETRY_FLAGS, 0);
		if (code != 0) {
			vesk_env_report_error(env, code, "open");
			return 1;
		}
	}

	for (const char *file : options.files) {
		if (interrupt_requested())
			break;
		if (upgrade_one_file(env, file, options.upgrade_flags) != 0)
			return 1;
	}
	return 0;
}

// Every path after the environment's creation ends in its one close: the
// function boundary is the clean-up, so no path can skip it or take it
// twice.
int run_upgrade(const run_options &options)
{
	vesk_env *env;
	int code = vesk_env_create(&env, 0);
	if (code != 0) {
		std::fprintf(stderr, "%s: vesk_env_create: %s\n", progname,
			     vesk_strerror(code));
		return 1; // no environment, nothing to close
	}

	int exit_value = use_environment(env, options);
	code = vesk_env_close(env, 0);
	if (code != 0) {
		exit_value = 1;
		std::fprintf(stderr, "%s: veskenv->close: %s\n", progname,
			     vesk_strerror(code));
	}
	return exit_value;
}
