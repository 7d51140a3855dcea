// The upgrade streams a file through buffers of a fixed size: the memory
// it takes does not grow with the file's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

// The upgrade of path in a child process: how much its peak resident
// memory grew, in MiB (254 for that much or more; 255 where it failed).
int growth_of_upgrade(const std::string &dir, const std::string &path)
{
	std::fflush(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		vesk_env *env;
		vesk_db *db;
		if (vesk_env_create(&env, 0) != 0 ||
		    vesk_env_open(env, dir.c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0) != 0 ||
		    vesk_create(&db, env, 0) != 0)
			::_exit(255);
		struct rusage before, after;
		::getrusage(RUSAGE_SELF, &before);
		if (vesk_db_upgrade(db, path.c_str(), 0) != 0)
			::_exit(255);
		::getrusage(RUSAGE_SELF, &after);
		const long mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
		::_exit(mib < 254 ? int(mib) : 254);
	}
	int status = 0;
	if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return 255;
	return WEXITSTATUS(status);
}

TEST(Memory, DoesNotGrowWithTheFile)
{
	for (std::uint32_t version : {1u, 2u}) {
		SCOPED_TRACE(testing::Message() << "format " << version);
		int growth[2];
		for (int big = 0; big < 2; big++) {
			support::Scratch dir;
			const std::string path = dir.file("db");
			// One record of a little less than 64 KiB a page: 4 MiB, or 48.
			support::write_db(path, fixture::make(version, 65536,
							      fixture::records(big ? 768 : 64, 0, 65000)));
			growth[big] = growth_of_upgrade(dir.path(), path);
			ASSERT_NE(growth[big], 255) << "the upgrade failed";
			EXPECT_EQ(support::decoded(path).version, 3u);
		}
		EXPECT_LE(growth[1], growth[0] + 4) << "MiB, for twelve times the file";
		EXPECT_LE(growth[1], 16) << "MiB";
	}
}

} // namespace
