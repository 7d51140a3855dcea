// Where memory runs out: for a handle, for the page buffer, for the
// buffers of a call, for the line of a report, and at any allocation
// inside a call.  This program has allocation functions of its own, which
// a test can make fail, so it is a program of its own.
#include <fcntl.h>

// The allocation functions below take memory from malloc and give it back
// to free, which g++ takes for a pointer of new's handed to free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

// -1: every one is given; n >= 0: n more are given, then none.
std::atomic<int> buffers_left{-1};
std::atomic<int> buffers_made{0};
std::atomic<bool> no_handles{false};
std::atomic<bool> no_memory{false};
// 0: off; k: the k-th allocation from now fails, and only that one.
std::atomic<int> fail_at{0};
std::atomic<int> allocations{0};

void *allocate(std::size_t size)
{
	return std::malloc(size != 0 ? size : 1);
}

void *aligned(std::size_t size, std::align_val_t align)
{
	const auto a = static_cast<std::size_t>(align);
	return std::aligned_alloc(a, (size + a - 1) / a * a + (size == 0 ? a : 0));
}

} // namespace

// Every form of operator new and delete is this program's, so that what
// one gives the other frees, under a sanitizer too.  The plain ones fail as
// the tests ask.
void *operator new(std::size_t size)
{
	if (fail_at.load() != 0 && ++allocations == fail_at.load())
		throw std::bad_alloc();
	if (!no_memory.load())
		if (void *p = allocate(size))
			return p;
	throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }

// The handles.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	return no_handles.load() || no_memory.load() ? nullptr : allocate(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept
{
	return operator new(size, tag);
}

void *operator new(std::size_t size, std::align_val_t align)
{
	if (void *p = aligned(size, align))
		return p;
	throw std::bad_alloc();
}
void *operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void *operator new(std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	return aligned(size, align);
}

// The buffers an upgrade streams through.
void *operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t &) noexcept
{
	buffers_made++;
	int left = buffers_left.load();
	while (left > 0 && !buffers_left.compare_exchange_weak(left, left - 1)) {
	}
	return left == 0 ? nullptr : aligned(size, align);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
	std::free(p);
}

namespace {

using support::Scratch;
using support::Session;
using vesk::Call;

constexpr std::uint32_t PRIVATE = VESK_ENV_PRIVATE | VESK_PAGE_BUFFER;

// While it lives, the library's buffers are given granted more times, then
// no more.
struct BufferShortage {
	explicit BufferShortage(int granted = 0) { buffers_left = granted; }
	~BufferShortage() { buffers_left = -1; }
};

struct HandleShortage {
	HandleShortage() { no_handles = true; }
	~HandleShortage() { no_handles = false; }
};

// No operator new succeeds while it lives: not a test's assertion either.
struct NoMemory {
	NoMemory() { no_memory = true; }
	~NoMemory() { no_memory = false; }
};

// While it lives, the k-th allocation fails.
struct FailingAllocation {
	explicit FailingAllocation(int k)
	{
		allocations = 0;
		fail_at = k;
	}
	~FailingAllocation() { fail_at = 0; }
	int made() const { return allocations; }
};

std::string detail_of(vesk_db *db)
{
	return vesk_db_detail(db) != nullptr ? vesk_db_detail(db) : "";
}

TEST(NoMemoryForAHandle, IsENOMEMAndLeavesNone)
{
	vesk_env *env = reinterpret_cast<vesk_env *>(1);
	{
		HandleShortage none;
		EXPECT_EQ(vesk_env_create(&env, 0), ENOMEM);
	}
	EXPECT_EQ(env, nullptr);
	ASSERT_EQ(vesk_env_create(&env, 0), 0);
	Scratch dir;
	ASSERT_EQ(vesk_env_open(env, dir.path().c_str(), PRIVATE, 0), 0);
	vesk_db *db = reinterpret_cast<vesk_db *>(1);
	{
		HandleShortage none;
		EXPECT_EQ(vesk_create(&db, env, 0), ENOMEM);
	}
	EXPECT_EQ(db, nullptr);
	ASSERT_EQ(vesk_create(&db, env, 0), 0);
	EXPECT_EQ(vesk_db_close(db, 0), 0);
	EXPECT_EQ(vesk_env_close(env, 0), 0);
}

// Whichever of its buffers cannot be had, the open fails before anything
// is written into home, and what it had is given back: the handle opens
// later as if nothing had happened, with buffers that work.
TEST(NoMemoryForThePageBuffer, FailsTheOpenAndWritesNothing)
{
	Scratch dir;
	vesk_env *env;
	ASSERT_EQ(vesk_env_create(&env, 0), 0);
	for (int granted = 0; granted < 4; granted++) {
		SCOPED_TRACE(testing::Message() << granted << " buffers given");
		int code;
		{
			BufferShortage shortage(granted);
			code = vesk_env_open(env, dir.path().c_str(), VESK_CREATE | VESK_PAGE_BUFFER, 0);
		}
		EXPECT_EQ(code, ENOMEM);
		ASSERT_NE(vesk_env_detail(env), nullptr);
		EXPECT_EQ(std::string(vesk_env_detail(env)), "allocating the page buffer");
		EXPECT_EQ(dir.entries(), std::vector<std::string>{});
	}
	ASSERT_EQ(vesk_env_open(env, dir.path().c_str(), VESK_CREATE | VESK_PAGE_BUFFER, 0), 0);
	const auto recs = fixture::records(20000, 0, 40);
	support::write_db(dir.file("db"), fixture::make(1, 4096, recs));
	vesk_db *db;
	ASSERT_EQ(vesk_create(&db, env, 0), 0);
	EXPECT_EQ(vesk_db_upgrade(db, "db", 0), 0) << detail_of(db);
	EXPECT_EQ(support::check_upgraded(dir.file("db"), recs, 0), "");
	EXPECT_EQ(vesk_db_close(db, 0), 0);
	EXPECT_EQ(vesk_env_close(env, 0), 0);
}

// A joined environment sets up its buffers at its first call that needs
// them.  Without memory for them that call fails at once, touching
// nothing; a later one sets them up, and the one after that uses them.
TEST(NoMemoryForTheBuffersOfACall, FailsItAtOnce)
{
	const struct {
		const char *name;
		int (*call)(vesk_db *db);
	} calls[] = {
		{"upgrade", [](vesk_db *db) { return vesk_db_upgrade(db, "db", 0); }},
		{"check", [](vesk_db *db) { return vesk_db_check(db, "db", VESK_CHECK_UPGRADE, nullptr); }},
		{"leftovers",
		 [](vesk_db *db) {
			 return vesk_db_leftovers(
				 db, "db", [](void *, const vesk_leftover *) { return 0; }, nullptr);
		 }},
	};
	for (const auto &c : calls) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		vesk_env *maker, *env;
		ASSERT_EQ(vesk_env_create(&maker, 0), 0);
		ASSERT_EQ(vesk_env_open(maker, dir.path().c_str(), VESK_CREATE | VESK_PAGE_BUFFER, 0), 0);
		EXPECT_EQ(vesk_env_close(maker, 0), 0);
		ASSERT_EQ(vesk_env_create(&env, 0), 0);
		ASSERT_EQ(vesk_env_open(env, dir.path().c_str(), VESK_ENV_JOIN, 0), 0);
		vesk_db *db;
		ASSERT_EQ(vesk_create(&db, env, 0), 0);
		const auto image =
			support::write_db(dir.file("db"), fixture::make(1, 4096, fixture::records(300)));
		const auto before = dir.entries();
		int code;
		{
			BufferShortage shortage;
			code = c.call(db);
		}
		EXPECT_EQ(code, ENOMEM);
		EXPECT_EQ(detail_of(db), "allocating the upgrade's buffers");
		EXPECT_EQ(support::read_file(dir.file("db")), image);
		EXPECT_EQ(dir.entries(), before);

		const int made = buffers_made;
		EXPECT_EQ(c.call(db), 0) << detail_of(db);
		EXPECT_EQ(buffers_made - made, 4) << "the environment's buffers are set up";
		EXPECT_EQ(c.call(db), 0) << detail_of(db);
		EXPECT_EQ(buffers_made - made, 4) << "and used again";
		vesk_db *second;
		ASSERT_EQ(vesk_create(&second, env, 0), 0);
		EXPECT_EQ(c.call(second), 0) << detail_of(second);
		EXPECT_EQ(buffers_made - made, 4) << "by every handle";
		EXPECT_EQ(vesk_db_close(second, 0), 0);
		EXPECT_EQ(vesk_db_close(db, 0), 0);
		EXPECT_EQ(vesk_env_close(env, 0), 0);
	}
}

// The environment's buffers serve one call at a time: a call made while
// they are lent out (here from inside another, as a second thread would)
// has its own, and neither call sees the other's bytes.
TEST(LentBuffers, ACallMeanwhileHasItsOwn)
{
	for (const bool memory : {true, false}) {
		SCOPED_TRACE(memory ? "with memory for its own" : "without");
		Scratch dir;
		Session s(dir.path());
		vesk_db *other;
		ASSERT_EQ(vesk_create(&other, s.env(), 0), 0);
		// More than a buffer each, so that both are in the middle of
		// their bytes when the other runs.
		const auto a = fixture::records(45000, 3, 40, 1), b = fixture::records(45000, 0, 40, 2);
		support::write_db(dir.file("a"), fixture::make(1, 4096, a));
		const auto b_image = support::write_db(dir.file("b"), fixture::make(1, 4096, b));
		ASSERT_GT(b_image.size(), 2u << 20);
		int inner = -1, made = 0;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				if (inner != -1 || args.call != Call::pwrite)
					return 0;
				inner = EINPROGRESS;
				const int before = buffers_made;
				BufferShortage shortage(memory ? -1 : 0);
				inner = vesk_db_upgrade(other, "b", 0);
				made = buffers_made - before;
				return 0;
			};
			ASSERT_EQ(s.upgrade("a"), 0) << s.report(0);
		}
		EXPECT_EQ(support::check_upgraded(dir.file("a"), a, 0), "");
		EXPECT_EQ(made, 4);
		if (memory) {
			EXPECT_EQ(inner, 0) << detail_of(other);
			EXPECT_EQ(support::check_upgraded(dir.file("b"), b, 0), "");
		} else {
			EXPECT_EQ(inner, ENOMEM);
			EXPECT_EQ(detail_of(other), "allocating the upgrade's buffers");
			EXPECT_EQ(support::read_file(dir.file("b")), b_image);
		}
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
		// Given back, the environment's buffers serve the next call.
		support::write_db(dir.file("c"), fixture::make(1, 4096, b));
		const int before = buffers_made;
		EXPECT_EQ(s.upgrade("c"), 0);
		EXPECT_EQ(buffers_made, before);
		EXPECT_EQ(vesk_db_close(other, 0), 0);
	}
}

// A handle keeps spare buffers for a call made while the environment's are
// lent out; a call on it while those are lent out too (three calls deep
// here) has buffers of its own for that call alone, or fails at once
// without them.
TEST(LentBuffers, ACallWhileTheHandlesSpareIsLentHasItsOwn)
{
	for (const bool memory : {true, false}) {
		SCOPED_TRACE(memory ? "with memory for its own" : "without");
		Scratch dir;
		Session s(dir.path());
		std::vector<std::vector<fixture::Record>> recs;
		std::vector<std::vector<std::uint8_t>> images;
		for (int i = 0; i < 3; i++) {
			recs.push_back(fixture::records(45000, i, 40, i + 1));
			images.push_back(support::write_db(dir.file(std::string(1, char('a' + i))),
							   fixture::make(1, 4096, recs.back())));
		}
		int depth = 0, middle = -1, inner = -1, made = 0;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call != Call::pwrite)
					return 0;
				if (depth == 0 && middle == -1) {
					depth = 1;
					middle = vesk_db_upgrade(s.db(), "b", 0);
					depth = 0;
				} else if (depth == 1 && inner == -1) {
					depth = 2;
					const int before = buffers_made;
					BufferShortage shortage(memory ? -1 : 0);
					inner = vesk_db_upgrade(s.db(), "c", 0);
					made = buffers_made - before;
					depth = 1;
				}
				return 0;
			};
			ASSERT_EQ(s.upgrade("a"), 0) << s.report(0);
		}
		EXPECT_EQ(middle, 0);
		EXPECT_EQ(support::check_upgraded(dir.file("a"), recs[0], 0), "");
		EXPECT_EQ(support::check_upgraded(dir.file("b"), recs[1], 0), "");
		EXPECT_EQ(made, 4);
		if (memory) {
			EXPECT_EQ(inner, 0);
			EXPECT_EQ(support::check_upgraded(dir.file("c"), recs[2], 0), "");
		} else {
			EXPECT_EQ(inner, ENOMEM);
			EXPECT_EQ(support::read_file(dir.file("c")), images[2]);
		}
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "c"}));
	}
}

// A report without memory for its line still says what it must, escaped
// as ever (C1 controls and bytes that are not UTF-8 too), in one line: the
// message as far as a line on the stack holds it, and no detail.
TEST(NoMemoryForAReport, StillWritesTheMessage)
{
	Scratch dir;
	Session s(dir.path());
	ASSERT_EQ(s.upgrade("missing"), ENOENT); // a detail, to be left out
	const struct {
		const char *prefix;
		const char *format;
		std::string line;
	} cases[] = {
		{"p", "file %s",
		 "p: file a\\nb\\\\\\033\\302\\233\\235\xc3\xa9: " + std::string(std::strerror(ENOENT)) + "\n"},
		{nullptr, "file %s",
		 "file a\\nb\\\\\\033\\302\\233\\235\xc3\xa9: " + std::string(std::strerror(ENOENT)) + "\n"},
		{"p", nullptr, "p: : " + std::string(std::strerror(ENOENT)) + "\n"},
	};
	for (const auto &c : cases) {
		char buf[256] = {};
		FILE *stream = ::fmemopen(buf, sizeof buf - 1, "w");
		ASSERT_NE(stream, nullptr);
		vesk_db_set_error_stream(s.db(), stream);
		vesk_db_set_error_prefix(s.db(), c.prefix);
		{
			NoMemory none;
			vesk_db_report_error(s.db(), ENOENT, c.format, "a\nb\\\033\xc2\x9b\x9d\xc3\xa9");
		}
		std::fclose(stream);
		EXPECT_EQ(buf, c.line);
	}
	vesk_db_set_error_stream(s.db(), nullptr);
}

// Memory that runs out at any allocation inside a call: the bad_alloc never
// crosses the C interface, the call fails with ENOMEM, and like any failure
// it leaves the original or the whole upgrade, with nothing beside it.
TEST(NoMemoryInsideACall, IsENOMEMAndLeavesNothing)
{
	const struct {
		const char *name;
		std::uint32_t version;
		bool check;
	} runs[] = {{"upgrade_format1", 1, false}, {"upgrade_format2", 2, false}, {"check", 1, true}};
	for (const auto &run : runs) {
		SCOPED_TRACE(run.name);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(3000, 0, 40);
		int k = 1;
		for (;; k++) {
			ASSERT_LT(k, 1000) << "no end to the allocations";
			const auto image = support::write_db(path, fixture::make(run.version, 1024, recs));
			Session s(dir.path());
			int code, made;
			{
				FailingAllocation failing(k);
				code = run.check ? s.check(path, VESK_CHECK_UPGRADE) : s.upgrade(path);
				made = failing.made();
			}
			if (made < k) {
				EXPECT_EQ(code, 0);
				break;
			}
			SCOPED_TRACE(testing::Message() << "allocation " << k << " failed");
			EXPECT_EQ(code, ENOMEM);
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
			if (support::read_file(path) != image) {
				EXPECT_FALSE(run.check);
				EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
			}
			if (HasFailure())
				return;
		}
		EXPECT_GT(k, 10);
	}
}

} // namespace
