// The upgrade streams a file through buffers of a fixed size: the memory
// it takes does not grow with the file's, nor with the number of files.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

// What an upgrade takes it gives back, the original's attributes and ACL
// read and given included: a run over many files does not grow.
TEST(Memory, IsGivenBackAfterEachFile)
{
	support::Scratch dir;
	const auto image = fixture::encode(fixture::make(1, 512, fixture::records(20)));
	constexpr int FILES = 200;
	for (int i = 0; i < FILES; i++) {
		const std::string path = dir.file("db" + std::to_string(i));
		support::write_file(path, image);
		if (::setxattr(path.c_str(), "system.posix_acl_access", support::EXTENDED_ACL,
				 sizeof support::EXTENDED_ACL, 0) != 0 ||
		    ::setxattr(path.c_str(), "user.k", "v", 1, 0) != 0)
			GTEST_SKIP() << "no ACLs or user attributes here: " << std::strerror(errno);
	}
	support::Session s(dir.path());
	// The first file's upgrade sets up what every one after uses.
	ASSERT_EQ(s.upgrade(dir.file("db0")), 0) << s.report(0);
	const auto before = ::mallinfo2().uordblks;
	for (int i = 1; i < FILES; i++)
		ASSERT_EQ(s.upgrade(dir.file("db" + std::to_string(i))), 0) << s.report(0);
	const auto after = ::mallinfo2().uordblks;
	EXPECT_LE(after, before + 4096) << "bytes more in use after " << FILES - 1 << " files";
}

} // namespace
