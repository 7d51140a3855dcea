// The C interface itself: texts, reports, NULL handles and flag words.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

TEST(Version, TextAndNumbers)
{
	int major = 0, minor = 0, patch = 0;
	EXPECT_STREQ(vesk_version(&major, &minor, &patch), "vesk 3.3.11");
	EXPECT_EQ(major * 10000 + minor * 100 + patch, 30311);
	EXPECT_STREQ(vesk_version(nullptr, nullptr, nullptr), "vesk 3.3.11");
}

TEST(Strerror, EveryKindOfCode)
{
	const std::pair<int, std::string> texts[] = {
		{0, "success"},
		{VESK_NOT_DATABASE, "not a vesk database file"},
		{VESK_CORRUPT, "database file is corrupt"},
		{VESK_NEWER_FORMAT, "database file was written by a newer library version"},
		{VESK_DUPS_UNSORTED, "duplicate records are not in sorted order"},
		{VESK_LOCKED, "database file is in use by another process"},
		{VESK_ENV_FAILED, "environment was marked failed by a crashed process"},
		{ENOENT, std::strerror(ENOENT)},
		{EISDIR, std::strerror(EISDIR)},
		{-1, "unknown error code -1"},
		{-30900, "unknown error code -30900"},
		{VESK_CHANGED, "database file changed during the upgrade"},
		{-30908, "unknown error code -30908"},
	};
	for (const auto &[code, text] : texts)
		EXPECT_EQ(vesk_strerror(code), text) << code;
	EXPECT_NE(vesk_strerror(99999), nullptr);
}

TEST(Strerror, UnknownCodeTextIsPerThread)
{
	const char *mine = vesk_strerror(-5);
	std::thread([] { EXPECT_STREQ(vesk_strerror(-77), "unknown error code -77"); }).join();
	EXPECT_STREQ(mine, "unknown error code -5");
}

// A stream that counts the writes reaching it.
struct CountingStream {
	std::string text;
	int writes = 0;
	FILE *file;
	CountingStream()
	{
		cookie_io_functions_t io = {};
		io.write = [](void *c, const char *buf, size_t len) -> ssize_t {
			auto *self = static_cast<CountingStream *>(c);
			self->text.append(buf, len);
			self->writes++;
			return static_cast<ssize_t>(len);
		};
		file = fopencookie(this, "w", io);
		setvbuf(file, nullptr, _IONBF, 0); // as standard error is
	}
	~CountingStream() { fclose(file); }
};

struct Report : testing::Test {
	support::Scratch dir;
	vesk_env *env = nullptr;
	vesk_db *db = nullptr;
	CountingStream out;
	void SetUp() override
	{
		ASSERT_EQ(vesk_env_create(&env, 0), 0);
		ASSERT_EQ(vesk_env_open(env, dir.path().c_str(),
					VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0), 0);
		ASSERT_EQ(vesk_create(&db, env, 0), 0);
		vesk_env_set_error_stream(env, out.file);
		vesk_db_set_error_stream(db, out.file);
	}
	void TearDown() override
	{
		vesk_db_close(db, 0);
		vesk_env_close(env, 0);
	}
};

TEST_F(Report, OneWholeLinePerReport)
{
	vesk_db_set_error_prefix(db, "vesk_upgrade");
	vesk_db_report_error(db, VESK_CORRUPT, "VESK->upgrade: %s", "100%d.vesk");
	EXPECT_EQ(out.text, "vesk_upgrade: VESK->upgrade: 100%d.vesk: database file is corrupt\n");
	EXPECT_EQ(out.writes, 1);
}

TEST_F(Report, NoPrefixNoPrefixField)
{
	vesk_env_report_error(env, ENOENT, "open");
	EXPECT_EQ(out.text, std::string("open: ") + std::strerror(ENOENT) + "\n");
	vesk_env_set_error_prefix(env, "p");
	vesk_env_set_error_prefix(env, nullptr);
	vesk_env_report_error(env, 0, "x");
	EXPECT_EQ(out.text.substr(out.text.find('\n') + 1), "x: success\n");
}

TEST_F(Report, LongNamesAreNotCut)
{
	const std::string name(20000, 'n');
	vesk_env_set_error_prefix(env, "vesk_upgrade");
	vesk_env_report_error(env, -9, "VESK->close: %s", name.c_str());
	EXPECT_EQ(out.text, "vesk_upgrade: VESK->close: " + name + ": unknown error code -9\n");
	EXPECT_EQ(out.writes, 1);
}

TEST_F(Report, HandlesKeepTheirOwnStreamAndPrefix)
{
	vesk_env_set_error_prefix(env, "env");
	vesk_db_set_error_prefix(db, "db");
	vesk_db_report_error(db, 0, "a");
	vesk_env_report_error(env, 0, "b");
	EXPECT_EQ(out.text, "db: a: success\nenv: b: success\n");
}

TEST(NullHandles, AreEINVALOrIgnored)
{
	EXPECT_EQ(vesk_env_create(nullptr, 0), EINVAL);
	EXPECT_EQ(vesk_env_set_mutexlocks(nullptr, 0), EINVAL);
	EXPECT_EQ(vesk_env_open(nullptr, "/tmp", VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0), EINVAL);
	EXPECT_EQ(vesk_env_close(nullptr, 0), EINVAL);
	EXPECT_EQ(vesk_create(nullptr, nullptr, 0), EINVAL);
	vesk_db *db = reinterpret_cast<vesk_db *>(1);
	EXPECT_EQ(vesk_create(&db, nullptr, 0), EINVAL);
	EXPECT_EQ(db, nullptr);
	EXPECT_EQ(vesk_db_upgrade(nullptr, "f", 0), EINVAL);
	EXPECT_EQ(vesk_db_close(nullptr, 0), EINVAL);
	vesk_env_set_error_stream(nullptr, stderr);
	vesk_env_set_error_prefix(nullptr, "x");
	vesk_env_report_error(nullptr, 0, "x");
	vesk_db_set_error_stream(nullptr, stderr);
	vesk_db_set_error_prefix(nullptr, "x");
	vesk_db_report_error(nullptr, 0, "x");
}

TEST(BadFlags, AreEINVALAndLeaveNoHandle)
{
	vesk_env *env = reinterpret_cast<vesk_env *>(1);
	EXPECT_EQ(vesk_env_create(&env, 1), EINVAL);
	EXPECT_EQ(env, nullptr);

	ASSERT_EQ(vesk_env_create(&env, 0), 0);
	vesk_db *db = reinterpret_cast<vesk_db *>(1);
	EXPECT_EQ(vesk_create(&db, env, 0), EINVAL) << "environment not opened";
	EXPECT_EQ(db, nullptr);
	support::Scratch dir;
	ASSERT_EQ(vesk_env_open(env, dir.path().c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0), 0);
	EXPECT_EQ(vesk_create(&db, env, 0x2), EINVAL);
	EXPECT_EQ(db, nullptr);

	ASSERT_EQ(vesk_create(&db, env, 0), 0);
	support::write_file(dir.file("db"), fixture::encode(fixture::make(1, 512, {})));
	const auto before = support::read_file(dir.file("db"));
	for (std::uint32_t flags : {0x1u, 0x4u, 0x80000000u, VESK_UPGRADE_SORTED_DUPS | 0x1u})
		EXPECT_EQ(vesk_db_upgrade(db, "db", flags), EINVAL) << flags;
	EXPECT_EQ(vesk_db_upgrade(db, nullptr, 0), EINVAL);
	EXPECT_EQ(support::read_file(dir.file("db")), before);
	EXPECT_EQ(vesk_db_close(db, 1), EINVAL) << "and freed all the same";
	EXPECT_EQ(vesk_env_close(env, 1), EINVAL);
}

} // namespace
