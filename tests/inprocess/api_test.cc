// The C interface itself: texts, reports, NULL handles and flag words.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

// The one place that names the release by hand: the rest of the tests take
// it from vesk.h, and tests/install/version.sh checks the files that repeat
// it against the header.
TEST(Version, TextAndNumbers)
{
	int major = 0, minor = 0, patch = 0;
	EXPECT_STREQ(vesk_version(&major, &minor, &patch), "vesk 3.3.11");
	EXPECT_EQ(major, VESK_VERSION_MAJOR);
	EXPECT_EQ(minor, VESK_VERSION_MINOR);
	EXPECT_EQ(patch, VESK_VERSION_PATCH);
	EXPECT_STREQ(vesk_version(nullptr, nullptr, nullptr), VESK_VERSION_STRING);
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

// A NULL format is an empty message, not a crash.  (Through a pointer to
// the function, as a binding from another language calls it, where no
// compiler looks at the format.)
TEST_F(Report, NullFormatIsAnEmptyMessage)
{
	void (*report)(vesk_db *, int, const char *, ...) = vesk_db_report_error;
	vesk_db_set_error_prefix(db, "p");
	report(db, VESK_CORRUPT, nullptr);
	EXPECT_EQ(out.text, "p: : database file is corrupt\n");
}

// A message that cannot be formatted (a wide character the locale has no
// bytes for) is an empty one, and the line keeps its detail.
TEST_F(Report, UnformattableMessageIsEmptyAndTheDetailKept)
{
	ASSERT_LT(std::snprintf(nullptr, 0, "%ls", L"\u00e9"), 0) << "the locale has bytes for it";
	ASSERT_EQ(vesk_db_upgrade(db, "missing", 0), ENOENT);
	vesk_db_report_error(db, ENOENT, "file %ls", L"\u00e9");
	EXPECT_EQ(out.text, ": " + std::string(std::strerror(ENOENT)) + " (opening " + dir.path() +
				    "/missing)\n");
}

TEST_F(Report, LongNamesAreNotCut)
{
	const std::string name(20000, 'n');
	vesk_env_set_error_prefix(env, "vesk_upgrade");
	vesk_env_report_error(env, -9, "VESK->close: %s", name.c_str());
	EXPECT_EQ(out.text, "vesk_upgrade: VESK->close: " + name + ": unknown error code -9\n");
	EXPECT_EQ(out.writes, 1);
}

// The prefix is the caller's text, read at each report.
TEST_F(Report, PrefixIsKeptNotCopied)
{
	char prefix[] = "first";
	vesk_db_set_error_prefix(db, prefix);
	std::memcpy(prefix, "later", 5);
	vesk_db_report_error(db, 0, "m");
	EXPECT_EQ(out.text, "later: m: success\n");
}

TEST_F(Report, HandlesKeepTheirOwnStreamAndPrefix)
{
	vesk_env_set_error_prefix(env, "env");
	vesk_db_set_error_prefix(db, "db");
	vesk_db_report_error(db, 0, "a");
	vesk_env_report_error(env, 0, "b");
	EXPECT_EQ(out.text, "db: a: success\nenv: b: success\n");
}

// DETAIL goes with the code of the handle's last call that could fail, and
// with no other; a call that succeeds leaves none.
TEST_F(Report, DetailBelongsToTheLastCallsCode)
{
	vesk_db_set_error_prefix(db, "p");
	ASSERT_EQ(vesk_db_upgrade(db, "missing", 0), ENOENT);
	const std::string detail = " (opening " + dir.path() + "/missing)";
	vesk_db_report_error(db, ENOENT, "m");
	vesk_db_report_error(db, EIO, "m");
	vesk_db_report_error(db, ENOENT, "m");
	support::write_file(dir.file("db"), fixture::encode(fixture::make(3, 512, {})));
	ASSERT_EQ(vesk_db_upgrade(db, "db", 0), 0);
	vesk_db_report_error(db, ENOENT, "m");
	EXPECT_EQ(out.text, "p: m: " + std::string(std::strerror(ENOENT)) + detail + "\n" +
				    "p: m: " + std::strerror(EIO) + "\n" +
				    "p: m: " + std::strerror(ENOENT) + detail + "\n" +
				    "p: m: " + std::strerror(ENOENT) + "\n");
	// The environment's own, for its own calls.
	vesk_env_report_error(env, ENOENT, "open");
	EXPECT_TRUE(out.text.ends_with("open: " + std::string(std::strerror(ENOENT)) + "\n"));
}

// A file that cannot be opened is named, whatever the code (EPERM: a
// policy's refusal).
TEST_F(Report, FileThatCannotBeOpenedIsNamed)
{
	const std::string path = dir.file("db");
	support::write_file(path, fixture::encode(fixture::make(1, 512, fixture::records(10))));
	for (const int code : {EPERM, EACCES, EIO}) {
		SCOPED_TRACE(code);
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			return args.call == vesk::Call::open && std::string(args.path) == "db" &&
					       (args.flags & O_PATH) == 0
				       ? code
				       : 0;
		};
		ASSERT_EQ(vesk_db_upgrade(db, "db", 0), code);
		ASSERT_NE(vesk_db_detail(db), nullptr);
		EXPECT_EQ(std::string(vesk_db_detail(db)), "opening " + path);
	}
}

// Control characters in the message and the detail cannot forge a line,
// and a backslash is doubled, so that a written \n is always a line break.
TEST_F(Report, ControlCharactersAndBackslashesAreEscaped)
{
	ASSERT_EQ(vesk_db_upgrade(db, "a\nb\\n", 0), ENOENT);
	// The first and last of the control characters, and a space, which is not one.
	vesk_db_report_error(db, ENOENT, "VESK->upgrade: %s", "a\nb\\n\t\x1b\x7f\x01\x1f ");
	EXPECT_EQ(out.text, "VESK->upgrade: a\\nb\\\\n\\t\\033\\177\\001\\037 : " +
				    std::string(std::strerror(ENOENT)) + " (opening " + dir.path() +
				    "/a\\nb\\\\n)\n");
}

// Nor can they drive a terminal: a C1 control, or a byte that is no part
// of a UTF-8 character, is escaped a byte at a time in octal, in the
// message and the detail alike, and UTF-8 text is left as it is.
TEST_F(Report, C1ControlsAndBytesThatAreNotUtf8AreEscaped)
{
	const std::string name = "a\xc2\x9b" "1m\x9d\xc0\x9b\xc3\xa9\xe6\x97\xa5";
	const std::string escaped = R"(a\302\2331m\235\300\233)" "\xc3\xa9\xe6\x97\xa5";
	ASSERT_EQ(vesk_db_upgrade(db, name.c_str(), 0), ENOENT);
	vesk_db_report_error(db, ENOENT, "VESK->upgrade: %s", name.c_str());
	EXPECT_EQ(out.text, "VESK->upgrade: " + escaped + ": " + std::strerror(ENOENT) +
				    " (opening " + dir.path() + "/" + escaped + ")\n");
	ASSERT_NE(vesk_db_detail(db), nullptr);
	EXPECT_EQ(std::string(vesk_db_detail(db)), "opening " + dir.path() + "/" + name);
}

// The accessors give the detail a report would carry, as it is: nothing
// escaped, and none after a call that succeeded.
TEST_F(Report, DetailAccessorsGiveTheDetailUnescaped)
{
	EXPECT_EQ(vesk_db_detail(db), nullptr);
	ASSERT_EQ(vesk_db_upgrade(db, "a\nb\\n", 0), ENOENT);
	ASSERT_NE(vesk_db_detail(db), nullptr);
	EXPECT_EQ(std::string(vesk_db_detail(db)), "opening " + dir.path() + "/a\nb\\n");
	support::write_file(dir.file("db"), fixture::encode(fixture::make(3, 512, {})));
	ASSERT_EQ(vesk_db_check(db, "db", 0, nullptr), 0);
	EXPECT_EQ(vesk_db_detail(db), nullptr);

	vesk_env *other;
	ASSERT_EQ(vesk_env_create(&other, 0), 0);
	EXPECT_EQ(vesk_env_detail(other), nullptr);
	ASSERT_EQ(vesk_env_open(other, dir.file("none").c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER,
				0),
		  ENOENT);
	ASSERT_NE(vesk_env_detail(other), nullptr);
	EXPECT_EQ(std::string(vesk_env_detail(other)), "home " + dir.file("none"));
	ASSERT_EQ(vesk_env_open(other, dir.path().c_str(), VESK_ENV_PRIVATE | VESK_PAGE_BUFFER, 0), 0);
	EXPECT_EQ(vesk_env_detail(other), nullptr);
	vesk_env_close(other, 0);
	EXPECT_EQ(vesk_env_detail(nullptr), nullptr);
	EXPECT_EQ(vesk_db_detail(nullptr), nullptr);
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
	EXPECT_EQ(vesk_db_check(nullptr, "f", 0, nullptr), EINVAL);
	EXPECT_EQ(vesk_db_leftovers(nullptr, "f", [](void *, const vesk_leftover *) { return 0; },
				    nullptr),
		  EINVAL);
	EXPECT_EQ(vesk_db_upgrade_at(nullptr, AT_FDCWD, "f", 0), EINVAL);
	EXPECT_EQ(vesk_db_check_at(nullptr, AT_FDCWD, "f", 0, nullptr), EINVAL);
	EXPECT_EQ(vesk_db_leftovers_at(nullptr, AT_FDCWD, "f",
				       [](void *, const vesk_leftover *) { return 0; }, nullptr),
		  EINVAL);
	EXPECT_EQ(vesk_db_upgrade_outcome(nullptr, nullptr, nullptr), EINVAL);
	EXPECT_EQ(vesk_db_close(nullptr, 0), EINVAL);
	vesk_env_set_error_stream(nullptr, stderr);
	vesk_env_set_error_prefix(nullptr, "x");
	vesk_env_report_error(nullptr, 0, "x");
	vesk_db_set_error_stream(nullptr, stderr);
	vesk_db_set_error_prefix(nullptr, "x");
	vesk_db_report_error(nullptr, 0, "x");
	vesk_db_set_progress(nullptr, nullptr, nullptr);
}

// Nothing is thrown across the C interface: an exception inside a call
// (here one the I/O seam throws) is EIO, and what the call made is gone.
TEST(Exceptions, InsideACallAreEIO)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	support::Session s(dir.path());
	{
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) -> int {
			if (args.call == vesk::Call::fsync)
				throw std::runtime_error("thrown");
			return 0;
		};
		EXPECT_EQ(s.upgrade(path), EIO);
	}
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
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
	// An upgrade's flag is the upgrade's alone.
	EXPECT_EQ(vesk_create(&db, env, VESK_UPGRADE_DROP_HIDDEN), EINVAL);
	EXPECT_EQ(db, nullptr);

	ASSERT_EQ(vesk_create(&db, env, 0), 0);
	support::write_file(dir.file("db"), fixture::encode(fixture::make(1, 512, {})));
	const auto before = support::read_file(dir.file("db"));
	for (std::uint32_t flags : {0x1u, 0x8u, 0x80000000u, VESK_UPGRADE_SORTED_DUPS | 0x1u,
				    VESK_UPGRADE_DROP_HIDDEN | 0x8u, VESK_CHECK_UPGRADE})
		EXPECT_EQ(vesk_db_upgrade(db, "db", flags), EINVAL) << flags;
	EXPECT_EQ(vesk_db_upgrade(db, nullptr, 0), EINVAL);
	for (std::uint32_t flags : {0x1u, 0x8u, 0x400u, 0x80000000u, VESK_CHECK_UPGRADE | 0x1u,
				    VESK_UPGRADE_DROP_HIDDEN | 0x8u})
		EXPECT_EQ(vesk_db_check(db, "db", flags, nullptr), EINVAL) << flags;
	EXPECT_EQ(vesk_db_check(db, nullptr, 0, nullptr), EINVAL);
	int calls = 0;
	const auto count = [](void *arg, const vesk_leftover *) {
		return ++*static_cast<int *>(arg), 0;
	};
	EXPECT_EQ(vesk_db_leftovers(db, nullptr, count, &calls), EINVAL);
	EXPECT_EQ(vesk_db_leftovers(db, "db", nullptr, &calls), EINVAL);
	// An empty name names no file, though joined to the home it would
	// name the home.
	EXPECT_EQ(vesk_db_check(db, "", 0, nullptr), ENOENT);
	EXPECT_EQ(vesk_db_leftovers(db, "", count, &calls), ENOENT);
	EXPECT_EQ(calls, 0);
	EXPECT_EQ(support::read_file(dir.file("db")), before);
	EXPECT_EQ(vesk_db_close(db, 1), EINVAL) << "and freed all the same";
	EXPECT_EQ(vesk_env_close(env, 1), EINVAL);
}

// What the meta page says, as the check reads it, also when a later check
// fails; and nothing where the meta page is not read.
TEST(Check, FillsTheInfoFromTheMetaPage)
{
	support::Scratch dir;
	support::Session s(dir.path());
	vesk_env *env = s.env();
	vesk_db *db;
	ASSERT_EQ(vesk_create(&db, env, 0), 0);
	const auto v1 = fixture::records(100, 4, 12);
	support::write_db(dir.file("v1"), fixture::make(1, 1024, v1));
	support::write_db(dir.file("v2"), fixture::make(2, 512, v1, fixture::FLAG_DUPS_SORTED));
	auto bad = fixture::encode(fixture::make(1, 1024, v1));
	fixture::poke64(bad, 16, 99);
	support::write_file(dir.file("bad"), bad);
	struct Case {
		const char *file;
		std::uint32_t flags;
		int code, format, dups;
		std::uint64_t pages;
	} cases[] = {
		{"v1", 0, 0, 1, VESK_DUPS_UNKNOWN, support::read_file(dir.file("v1")).size() / 1024},
		{"v1", VESK_CHECK_PAGES, 0, 1, VESK_DUPS_SORTED, support::read_file(dir.file("v1")).size() / 1024},
		{"v1", VESK_UPGRADE_SORTED_DUPS, 0, 1, VESK_DUPS_SORTED, support::read_file(dir.file("v1")).size() / 1024},
		{"v1", VESK_UPGRADE_DROP_HIDDEN, 0, 1, VESK_DUPS_UNKNOWN, support::read_file(dir.file("v1")).size() / 1024},
		{"v2", 0, 0, 2, VESK_DUPS_SORTED, support::read_file(dir.file("v2")).size() / 512},
		{"bad", 0, VESK_CORRUPT, 1, VESK_DUPS_UNKNOWN, bad.size() / 1024},
	};
	for (const Case &c : cases) {
		vesk_file_info info = {};
		EXPECT_EQ(vesk_db_check(db, c.file, c.flags, &info), c.code) << c.file << c.flags;
		EXPECT_EQ(info.format, c.format) << c.file;
		EXPECT_EQ(info.page_size, c.format == 2 ? 512u : 1024u) << c.file;
		EXPECT_EQ(info.pages, c.pages) << c.file;
		EXPECT_EQ(info.records, c.file == std::string("bad") ? 99u : 100u) << c.file;
		EXPECT_EQ(info.dups, c.dups) << c.file << c.flags;
	}
	vesk_file_info info = {};
	EXPECT_EQ(vesk_db_check(db, "missing", 0, &info), ENOENT);
	EXPECT_EQ(info.format, 0);
	EXPECT_EQ(vesk_db_check(db, "v1", VESK_CHECK_UPGRADE, nullptr), 0);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"bad", "v1", "v2"}));
	EXPECT_EQ(vesk_db_close(db, 0), 0);
}

// A file past 4 GiB, left sparse so that it takes no space: a build with
// 32-bit file offsets cannot open it (EOVERFLOW), and a size cut to 32 bits
// would not match the pages its meta page counts.
TEST(Check, MeasuresAFilePast4GiB)
{
	support::Scratch dir;
	support::Session s(dir.path());
	vesk_db *db;
	ASSERT_EQ(vesk_create(&db, s.env(), 0), 0);
	constexpr std::uint32_t page_size = 65536;
	constexpr std::uint32_t pages = (std::uint64_t(4) << 30) / page_size + 3;
	auto image = fixture::encode(fixture::make(2, page_size, fixture::records(10)));
	fixture::poke32(image, 12, pages);
	fixture::seal(image);
	support::write_file(dir.file("big"), image);
	ASSERT_EQ(::truncate(dir.file("big").c_str(), off_t(pages) * page_size), 0);

	vesk_file_info info = {};
	EXPECT_EQ(vesk_db_check(db, "big", 0, &info), 0);
	EXPECT_EQ(info.format, 2);
	EXPECT_EQ(info.pages, pages);
	EXPECT_EQ(info.records, 10u);
	EXPECT_EQ(vesk_db_close(db, 0), 0);
}

// The caller hears how far an upgrade or a check is: the bytes done never
// go back, never more than 64 MiB pass unheard while data goes across, a
// call sooner than 100 ms after the one before comes 64 MiB later, and a
// call that succeeds ends with the whole file done; one that fails does not
// claim it.
struct Told {
	std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
	std::vector<std::chrono::steady_clock::time_point> at;
	// Made just before the call it hears of.
	const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
	static void note(void *arg, std::uint64_t done, std::uint64_t total)
	{
		static_cast<Told *>(arg)->calls.emplace_back(done, total);
		static_cast<Told *>(arg)->at.push_back(std::chrono::steady_clock::now());
	}
	// Every call has the file's size for the total; where the data is read
	// or copied, none comes more than 64 MiB after the one before (and the
	// first no more than the meta page past that), and none but the last
	// sooner than 100 ms (less a margin for when each clock is read) and
	// less than 64 MiB after.
	void expect_steady(std::uint64_t size, bool data_moved) const
	{
		constexpr std::uint64_t step = std::uint64_t(64) << 20;
		std::uint64_t before = 0;
		for (std::size_t i = 0; i < calls.size(); i++) {
			const auto [done, total] = calls[i];
			EXPECT_EQ(total, size);
			EXPECT_GE(done, before);
			EXPECT_LE(done, size);
			if (data_moved) {
				EXPECT_LE(done - before, step + (i == 0 ? 65536 : 0)) << "call " << i;
			}
			if (i + 1 < calls.size() &&
			    at[i] - (i == 0 ? start : at[i - 1]) < std::chrono::milliseconds(99)) {
				EXPECT_GE(done - before, step) << "call " << i;
			}
			before = done;
		}
	}
	bool finished(std::uint64_t size) const
	{
		return !calls.empty() && calls.back() == std::pair(size, size);
	}
};

TEST(Progress, IsToldOfEachPartAndOfTheEnd)
{
	support::Scratch dir;
	support::Session s(dir.path());
	vesk_db *db;
	ASSERT_EQ(vesk_create(&db, s.env(), 0), 0);
	// A format 2 file of 200 MiB of data, copied in pieces (its check reads
	// the meta page alone), and a format 1 file read a buffer at a time.
	// Written whole: a hole is stepped over, not copied.
	const auto fill = [](const std::string &path, off_t size) {
		support::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
		const std::vector<std::uint8_t> zeros(1 << 20, 0);
		for (off_t at = 65536; at < size;) {
			const std::size_t n = std::size_t(std::min<off_t>(off_t(zeros.size()), size - at));
			ASSERT_EQ(::pwrite(fd.get(), zeros.data(), n, at), ssize_t(n));
			at += off_t(n);
		}
	};
	constexpr std::uint32_t page_size = 65536;
	auto image = fixture::encode(fixture::make(2, page_size, fixture::records(10)));
	const std::uint32_t pages = (200u << 20) / page_size;
	fixture::poke32(image, 12, pages);
	fixture::seal(image);
	support::write_file(dir.file("v2"), image);
	const std::uint64_t v2_size = std::uint64_t(pages) * page_size;
	fill(dir.file("v2"), off_t(v2_size));
	const auto v1 = support::write_db(dir.file("v1"), fixture::make(1, 4096, fixture::records(80000)));
	ASSERT_GT(v1.size(), 2u << 20);

	Told check_v2;
	vesk_db_set_progress(db, Told::note, &check_v2);
	ASSERT_EQ(vesk_db_check(db, "v2", 0, nullptr), 0);
	check_v2.expect_steady(v2_size, false);
	EXPECT_EQ(check_v2.calls.size(), 1u);
	EXPECT_TRUE(check_v2.finished(v2_size));
	Told upgrade_v2;
	vesk_db_set_progress(db, Told::note, &upgrade_v2);
	ASSERT_EQ(vesk_db_upgrade(db, "v2", 0), 0);
	upgrade_v2.expect_steady(v2_size, true);
	EXPECT_GE(upgrade_v2.calls.size(), 4u);
	EXPECT_TRUE(upgrade_v2.finished(v2_size));
	// Current now: nothing goes across, and the call still ends done.
	Told current;
	vesk_db_set_progress(db, Told::note, &current);
	ASSERT_EQ(vesk_db_upgrade(db, "v2", 0), 0);
	EXPECT_EQ(current.calls.size(), 1u);
	EXPECT_TRUE(current.finished(v2_size));
	// Copied by hand where the kernel will not copy: told as it goes too.
	const std::uint32_t half = pages / 2;
	fixture::poke32(image, 12, half);
	fixture::seal(image);
	support::write_file(dir.file("v2h"), image);
	fill(dir.file("v2h"), off_t(half) * page_size);
	{
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) {
			return args.call == vesk::Call::copy_range ? EXDEV : 0;
		};
		Told by_hand;
		vesk_db_set_progress(db, Told::note, &by_hand);
		ASSERT_EQ(vesk_db_upgrade(db, "v2h", 0), 0);
		by_hand.expect_steady(std::uint64_t(half) * page_size, true);
		EXPECT_TRUE(by_hand.finished(std::uint64_t(half) * page_size));
	}
	Told check_v1;
	vesk_db_set_progress(db, Told::note, &check_v1);
	ASSERT_EQ(vesk_db_check(db, "v1", 0, nullptr), 0);
	check_v1.expect_steady(v1.size(), true);
	EXPECT_TRUE(check_v1.finished(v1.size()));
	// Asked whether it would upgrade, it goes the upgrade's way, its probe
	// and space included, and ends the same.
	Told would_v1;
	vesk_db_set_progress(db, Told::note, &would_v1);
	ASSERT_EQ(vesk_db_check(db, "v1", VESK_CHECK_UPGRADE, nullptr), 0);
	would_v1.expect_steady(v1.size(), true);
	EXPECT_TRUE(would_v1.finished(v1.size()));
	Told upgrade_v1;
	vesk_db_set_progress(db, Told::note, &upgrade_v1);
	ASSERT_EQ(vesk_db_upgrade(db, "v1", 0), 0);
	upgrade_v1.expect_steady(v1.size(), true);
	EXPECT_TRUE(upgrade_v1.finished(v1.size()));
	// Turned off, nothing is told.
	Told none;
	vesk_db_set_progress(db, Told::note, &none);
	vesk_db_set_progress(db, nullptr, nullptr);
	ASSERT_EQ(vesk_db_upgrade(db, "v1", 0), 0);
	EXPECT_TRUE(none.calls.empty());

	// A file whose last page is damaged fails once most of it is read.
	auto damaged = fixture::encode(fixture::make(1, 4096, fixture::records(80000)));
	damaged[damaged.size() - 4096] ^= 1;
	support::write_file(dir.file("bad"), damaged);
	Told failed;
	vesk_db_set_progress(db, Told::note, &failed);
	ASSERT_EQ(vesk_db_upgrade(db, "bad", 0), VESK_CORRUPT);
	failed.expect_steady(damaged.size(), true);
	EXPECT_FALSE(failed.finished(damaged.size()));
	Told failed_check;
	vesk_db_set_progress(db, Told::note, &failed_check);
	ASSERT_EQ(vesk_db_check(db, "bad", VESK_CHECK_UPGRADE, nullptr), VESK_CORRUPT);
	failed_check.expect_steady(damaged.size(), true);
	EXPECT_FALSE(failed_check.finished(damaged.size()));
	EXPECT_EQ(vesk_db_close(db, 0), 0);
}

// Far less than 64 MiB read, but slowly: the caller still hears of it
// once 100 ms have passed, before the end.
TEST(Progress, IsToldWhenTimePassesBetweenSteps)
{
	support::Scratch dir;
	support::Session s(dir.path());
	vesk_db *db;
	ASSERT_EQ(vesk_create(&db, s.env(), 0), 0);
	const auto v1 = support::write_db(dir.file("v1"), fixture::make(1, 4096, fixture::records(80000)));
	ASSERT_GT(v1.size(), 2u << 20);
	Told told;
	vesk_db_set_progress(db, Told::note, &told);
	{
		support::TestIo io;
		io.hook = [](const vesk::CallArgs &args) {
			if (args.call == vesk::Call::pread)
				std::this_thread::sleep_for(std::chrono::milliseconds(110));
			return 0;
		};
		ASSERT_EQ(vesk_db_check(db, "v1", 0, nullptr), 0);
	}
	told.expect_steady(v1.size(), true);
	EXPECT_TRUE(told.finished(v1.size()));
	ASSERT_GE(told.calls.size(), 2u);
	EXPECT_GT(told.calls.front().first, 0u);
	EXPECT_LT(told.calls.front().first, v1.size());
	EXPECT_EQ(vesk_db_close(db, 0), 0);
}

// The check tries the file's lock as the upgrade would take it (a file
// locked elsewhere is VESK_LOCKED), and lets it go at once: while the check
// goes on, the file is free for an upgrade.
TEST(Check, TriesTheLockAndLetsItGoAtOnce)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	support::Session s(dir.path());
	int lock_while_checking = -1;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == vesk::Call::fchmod && lock_while_checking == -1) {
				support::Fd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
				lock_while_checking = ::flock(other.get(), LOCK_EX | LOCK_NB);
			}
			return 0;
		};
		ASSERT_EQ(s.check(path, VESK_CHECK_UPGRADE), 0) << s.report(0);
	}
	EXPECT_EQ(lock_while_checking, 0);
	support::Fd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
	EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE), VESK_LOCKED);
}

// The calls close every descriptor they open: a run over many files, each
// reached through directories and a link, would otherwise run out of them.
TEST(Descriptors, NoneIsLeftOpenByTheCalls)
{
	const auto open_now = [] { return support::entries("/proc/self/fd").size(); };
	support::Scratch dir;
	ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0700), 0);
	ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0700), 0);
	ASSERT_EQ(::symlink("a/b", dir.file("link").c_str()), 0);
	support::write_db(dir.file("a/b/one"), fixture::make(1, 512, fixture::records(100)));
	support::write_db(dir.file("a/b/two"), fixture::make(2, 512, fixture::records(100)));
	const auto before = open_now();
	{
		support::Session s(dir.path());
		for (const char *name : {"link/one", "link/two"}) {
			const std::string path = dir.file(name);
			EXPECT_EQ(s.check(path, VESK_CHECK_UPGRADE | VESK_CHECK_PAGES), 0) << s.report(0);
			EXPECT_EQ(vesk_db_leftovers(s.db(), path.c_str(), [](void *, const vesk_leftover *) { return 0; }, nullptr), 0);
			EXPECT_EQ(s.upgrade(path), 0) << s.report(0);
		}
	}
	EXPECT_EQ(open_now(), before);
}

} // namespace
