// Opening an environment: flag rules, the home, and the .vesk-env file.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using support::Scratch;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t JOIN = VESK_ENV_JOIN;
constexpr std::uint32_t PRIVATE = VESK_ENV_PRIVATE | VESK_PAGE_BUFFER;
constexpr std::uint32_t SHARED = VESK_CREATE | VESK_PAGE_BUFFER;

Bytes env_file(std::uint32_t flags, std::uint32_t version = 1, std::uint32_t reserved = 0)
{
	Bytes b = {'V', 'E', 'N', 'V'};
	for (std::uint32_t v : {version, flags, reserved})
		for (int i = 0; i < 4; i++)
			b.push_back(static_cast<std::uint8_t>(v >> 8 * i));
	return b;
}

// An environment handle, closed at the end.
struct Env {
	vesk_env *env = nullptr;
	Env() { EXPECT_EQ(vesk_env_create(&env, 0), 0); }
	~Env() { EXPECT_EQ(vesk_env_close(env, 0), 0); }
	int open(const char *home, std::uint32_t flags, int mode = 0)
	{
		return vesk_env_open(env, home, flags, mode);
	}
};

struct Panic {
	~Panic() { vesk_env_set_panicstate(1); }
};

struct EnvOpen : testing::Test {
	Scratch dir;
	const char *home = dir.path().c_str();
	std::string env_path = dir.file(".vesk-env");
	Env e;
};

TEST_F(EnvOpen, JoinNeedsTheEnvironmentFile)
{
	EXPECT_EQ(e.open(home, JOIN), ENOENT);
	support::write_file(env_path, env_file(0));
	EXPECT_EQ(e.open(home, JOIN), 0);
}

TEST_F(EnvOpen, JoinRefusesAFailedEnvironmentWhileThePanicCheckIsOn)
{
	Panic restore;
	support::write_file(env_path, env_file(0x1));
	EXPECT_EQ(e.open(home, JOIN), VESK_ENV_FAILED);
	EXPECT_EQ(vesk_env_set_panicstate(0), 0);
	EXPECT_EQ(e.open(home, JOIN), 0);
	EXPECT_EQ(vesk_env_set_panicstate(1), 0);
	Env again;
	EXPECT_EQ(again.open(home, JOIN), VESK_ENV_FAILED);
}

TEST_F(EnvOpen, JoinRefusesAnythingElseInTheFilesPlace)
{
	Panic restore;
	vesk_env_set_panicstate(0); // not even then
	Bytes wrong_magic = env_file(0);
	wrong_magic[0] = 'X';
	Bytes longer = env_file(0);
	longer.push_back(0);
	Bytes shorter = env_file(0);
	shorter.pop_back();
	for (const Bytes &bytes : {wrong_magic, longer, shorter,
				   env_file(0, 2), env_file(0x4), env_file(0, 1, 9), Bytes{}}) {
		support::write_file(env_path, bytes);
		EXPECT_EQ(e.open(home, JOIN), VESK_CORRUPT) << bytes.size() << " bytes";
	}
	std::remove(env_path.c_str());
	ASSERT_EQ(mkdir(env_path.c_str(), 0755), 0);
	EXPECT_EQ(e.open(home, JOIN), VESK_CORRUPT);
	// Not even a link to a sound one, nor a FIFO, which is not waited on.
	std::filesystem::remove(env_path);
	support::write_file(dir.file("elsewhere"), env_file(0));
	ASSERT_EQ(symlink("elsewhere", env_path.c_str()), 0);
	EXPECT_EQ(e.open(home, JOIN), VESK_CORRUPT);
	std::remove(env_path.c_str());
	ASSERT_EQ(mkfifo(env_path.c_str(), 0644), 0);
	EXPECT_EQ(e.open(home, JOIN), VESK_CORRUPT);
	// Nor a socket, which cannot be opened at all.
	std::remove(env_path.c_str());
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(env_path.size(), sizeof addr.sun_path);
	std::strcpy(addr.sun_path, env_path.c_str());
	support::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(sock);
	ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	EXPECT_EQ(e.open(home, JOIN), VESK_CORRUPT);
}

// A file that cannot be made whole is not left half made: the home is as
// it was, and the handle may be opened again.
TEST_F(EnvOpen, FailedCreationLeavesNothing)
{
	const std::pair<vesk::Call, const char *> failing[] = {
		{vesk::Call::open, "made"}, {vesk::Call::pwrite, "written"}, {vesk::Call::fchmod, "given its mode"}};
	for (const auto &[call, what] : failing) {
		SCOPED_TRACE(what);
		int code;
		{
			support::TestIo io;
			io.hook = [call = call](const vesk::CallArgs &args) {
				return args.call == call && (call != vesk::Call::open || (args.flags & O_CREAT))
					       ? EIO
					       : 0;
			};
			code = e.open(home, SHARED);
		}
		EXPECT_EQ(code, EIO);
		ASSERT_NE(vesk_env_detail(e.env), nullptr);
		EXPECT_EQ(std::string(vesk_env_detail(e.env)), "environment file " + env_path);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{});
	}
	EXPECT_EQ(e.open(home, SHARED), 0);
	EXPECT_EQ(support::read_file(env_path), env_file(0));
}

// An environment file that cannot be read fails the join with the system's
// code, saying which file; the handle can be opened again.
TEST_F(EnvOpen, JoinThatCannotReadTheFileFails)
{
	support::write_file(env_path, env_file(0));
	for (vesk::Call call : {vesk::Call::fstat, vesk::Call::pread}) {
		SCOPED_TRACE(vesk::call_name(call));
		int code;
		{
			support::TestIo io;
			io.hook = [call](const vesk::CallArgs &args) { return args.call == call ? EIO : 0; };
			code = e.open(home, JOIN);
		}
		EXPECT_EQ(code, EIO);
		ASSERT_NE(vesk_env_detail(e.env), nullptr);
		EXPECT_EQ(std::string(vesk_env_detail(e.env)), "environment file " + env_path);
	}
	EXPECT_EQ(e.open(home, JOIN), 0);
	EXPECT_EQ(support::read_file(env_path), env_file(0));
}

// Another process that makes the file in the instant between looking for
// it and making it wins: its file is joined as it is.
TEST_F(EnvOpen, SharedTakesAFileMadeMeanwhile)
{
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == vesk::Call::open && (args.flags & O_CREAT) != 0)
				support::write_file(env_path, env_file(0x1));
			return 0;
		};
		code = e.open(home, SHARED);
	}
	EXPECT_EQ(code, 0);
	EXPECT_EQ(support::read_file(env_path), env_file(0x1));
}

TEST_F(EnvOpen, BadFlagWordsAreEINVAL)
{
	for (std::uint32_t flags : {PRIVATE | 0x4u, JOIN | VESK_ENV_PRIVATE, JOIN | PRIVATE,
				    std::uint32_t(VESK_ENV_PRIVATE), std::uint32_t(VESK_CREATE),
				    0u})
		EXPECT_EQ(e.open(home, flags), EINVAL) << std::hex << flags;
	for (int mode : {010000, -1})
		EXPECT_EQ(e.open(home, PRIVATE, mode), EINVAL) << mode;
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
	// The highest mode there is, after the failures, which must have left the handle usable.
	EXPECT_EQ(e.open(home, PRIVATE, 07777), 0);
}

TEST_F(EnvOpen, PrivateWritesNothingIntoHome)
{
	EXPECT_EQ(e.open(home, PRIVATE), 0);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

TEST_F(EnvOpen, SharedCreatesTheFileOnlyWithCreate)
{
	EXPECT_EQ(e.open(home, VESK_PAGE_BUFFER), ENOENT);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
	EXPECT_EQ(e.open(home, SHARED), 0);
	EXPECT_EQ(support::read_file(env_path), env_file(0));
	Env joiner;
	EXPECT_EQ(joiner.open(home, JOIN), 0);
}

TEST_F(EnvOpen, SharedLeavesAnExistingFileAsItIs)
{
	support::write_file(env_path, env_file(0x1));
	EXPECT_EQ(e.open(home, VESK_PAGE_BUFFER), 0);
	EXPECT_EQ(support::read_file(env_path), env_file(0x1));
}

// The umask does not narrow the bits asked for.
TEST(EnvMode, CreatedFileGetsTheModeAskedFor)
{
	const mode_t old_umask = umask(077);
	for (auto [asked, wanted] : {std::pair{0, 0660}, {0640, 0640}, {0606, 0606}}) {
		Scratch dir;
		Env e;
		EXPECT_EQ(e.open(dir.path().c_str(), SHARED, asked), 0);
		EXPECT_EQ(support::stat_of(dir.file(".vesk-env")).st_mode & 07777,
			  static_cast<mode_t>(wanted));
	}
	umask(old_umask);
}

TEST_F(EnvOpen, HomeMustBeAnExistingDirectory)
{
	EXPECT_EQ(e.open(dir.file("missing").c_str(), PRIVATE), ENOENT);
	// No flag creates it.
	EXPECT_EQ(e.open(dir.file("missing").c_str(), SHARED), ENOENT);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{});
	support::write_file(dir.file("plain"), Bytes{1});
	EXPECT_EQ(e.open(dir.file("plain").c_str(), PRIVATE), ENOTDIR);
	EXPECT_EQ(e.open(dir.file("plain/x").c_str(), PRIVATE), ENOTDIR);
}

TEST_F(EnvOpen, SecondOpenIsEINVAL)
{
	ASSERT_EQ(e.open(home, PRIVATE), 0);
	EXPECT_EQ(e.open(home, PRIVATE), EINVAL);
}

TEST_F(EnvOpen, LockingSwitchOnlyBeforeOpen)
{
	EXPECT_EQ(vesk_env_set_mutexlocks(e.env, 0), 0);
	EXPECT_EQ(vesk_env_set_mutexlocks(e.env, 1), 0);
	ASSERT_EQ(e.open(home, PRIVATE), 0);
	EXPECT_EQ(vesk_env_set_mutexlocks(e.env, 0), EINVAL);
}

// Where a NULL home leads: $VESK_HOME with the flag, else the current
// directory.  A relative database name is taken against that home.
struct NullHome : testing::Test {
	Scratch from_env, cwd;
	std::string old_cwd = std::filesystem::current_path();
	NullHome()
	{
		setenv("VESK_HOME", from_env.path().c_str(), 1);
		std::filesystem::current_path(cwd.path());
		for (const Scratch *d : {&from_env, &cwd})
			support::write_file(d->file("db"),
					    fixture::encode(fixture::make(1, 512, fixture::records(5))));
	}
	~NullHome() override
	{
		unsetenv("VESK_HOME");
		std::filesystem::current_path(old_cwd);
	}
	// Upgrades "db" through an environment opened with flags and a NULL
	// home; returns which directory's file changed.
	std::string upgraded_in(std::uint32_t flags)
	{
		Env e;
		EXPECT_EQ(e.open(nullptr, flags), 0);
		vesk_db *db;
		EXPECT_EQ(vesk_create(&db, e.env, 0), 0);
		EXPECT_EQ(vesk_db_upgrade(db, "db", 0), 0);
		EXPECT_EQ(vesk_db_close(db, 0), 0);
		std::string where;
		for (const Scratch *d : {&from_env, &cwd})
			if (fixture::peek32(support::read_file(d->file("db")), 4) == 3)
				where += d == &from_env ? "VESK_HOME" : "cwd";
		return where;
	}
};

TEST_F(NullHome, FlagTakesVeskHome)
{
	EXPECT_EQ(upgraded_in(PRIVATE | VESK_HOME_FROM_ENV), "VESK_HOME");
}

TEST_F(NullHome, WithoutTheFlagItIsTheCurrentDirectory)
{
	EXPECT_EQ(upgraded_in(PRIVATE), "cwd");
}

TEST_F(NullHome, UnsetVeskHomeIsTheCurrentDirectory)
{
	unsetenv("VESK_HOME");
	EXPECT_EQ(upgraded_in(PRIVATE | VESK_HOME_FROM_ENV), "cwd");
}

} // namespace
