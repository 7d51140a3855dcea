// The space the new file is given, as the upgrade asks for it: for format
// 2, copied, exactly the original's size, asked once before any data is
// written, past 4 GiB too; for format 1, at least the original's size
// before the first write, more as the pages outgrow it, and the rest given
// back at the end.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <set>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using support::Scratch;
using support::Session;

// Each reservation and each write of data into the new file, in order.
struct Step {
	enum Kind { reserve, write, give_back } kind;
	off_t off, len;
	bool operator==(const Step &) const = default;
};

void PrintTo(const Step &s, std::ostream *os)
{
	*os << (s.kind == Step::reserve ? "reserve " : s.kind == Step::write ? "write " : "give back ")
	    << s.off << "+" << s.len;
}

// The real calls, each of the new file's noted; where pretend is set,
// reservations and kernel copies are only noted, not made, so that a file
// of many GiB costs nothing.
class Steps final : public vesk::IoWrapper {
public:
	explicit Steps(bool pretend = false)
		: IoWrapper(vesk::posix_io()), pretend_(pretend), previous_(vesk::set_io(this))
	{
	}
	~Steps() override { vesk::set_io(previous_); }
	std::vector<Step> steps;
	bool fail_fsync = false;

	int allocate(int fd, off_t off, off_t len) override
	{
		steps.push_back({Step::reserve, off, len});
		return pretend_ ? 0 : IoWrapper::allocate(fd, off, len);
	}
	int truncate(int fd, off_t len) override
	{
		steps.push_back({Step::give_back, len, 0});
		return IoWrapper::truncate(fd, len);
	}
	int pwrite(int fd, const void *buf, std::size_t len, off_t off, std::size_t &done) override
	{
		steps.push_back({Step::write, off, off_t(len)});
		return IoWrapper::pwrite(fd, buf, len, off, done);
	}
	int copy_range(int in, off_t in_off, int out, off_t out_off, std::size_t len,
		       std::size_t &done) override
	{
		steps.push_back({Step::write, out_off, off_t(len)});
		if (!pretend_)
			return IoWrapper::copy_range(in, in_off, out, out_off, len, done);
		done = len;
		return 0;
	}
	int fsync(int fd) override { return fail_fsync ? EIO : IoWrapper::fsync(fd); }

private:
	bool pretend_;
	vesk::Io *previous_;
};

// An old time with nanoseconds, which shows any write: nothing is read
// again for a sum of the bytes.
void settle(const std::string &path)
{
	const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
	ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
}

// The data, the meta page last: all of the file, each byte once, in order.
void expect_written_whole(const std::vector<Step> &steps, off_t size, std::uint32_t page_size)
{
	off_t at = 0;
	for (const Step &s : steps) {
		if (s.kind != Step::write || (s.off == 0 && s.len == page_size && at == size))
			continue;
		EXPECT_EQ(s.off, at);
		at = s.off + s.len;
	}
	EXPECT_EQ(at, size);
}

TEST(Format2, ReservesExactlyItsSizeOnceBeforeAnyData)
{
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = fixture::records(20000, 0, 40);
	const auto image = support::write_db(path, fixture::make(2, 4096, recs));
	settle(path);
	Session s(dir.path());
	std::vector<Step> steps;
	{
		Steps io;
		ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
		steps = io.steps;
	}
	ASSERT_FALSE(steps.empty());
	EXPECT_EQ(steps[0], (Step{Step::reserve, 0, off_t(image.size())}));
	for (std::size_t i = 1; i < steps.size(); i++)
		EXPECT_EQ(steps[i].kind, Step::write) << testing::PrintToString(steps[i]);
	expect_written_whole(steps, off_t(image.size()), 4096);
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
}

// A sparse file past 4 GiB, its last page data, whose reservation and
// copy are pretended: the data alone is reserved and copied, past 4 GiB as
// below, the hole between left a hole; the upgrade fails at the flush,
// before anything takes the original's place.
TEST(Format2, PastFourGiBOnlyItsDataIsReservedAndCopied)
{
	Scratch dir;
	const std::string path = dir.file("db");
	constexpr std::uint32_t page_size = 65536;
	constexpr std::uint32_t pages = (std::uint64_t(4) << 30) / page_size + 3;
	auto image = fixture::encode(fixture::make(2, page_size, fixture::records(10)));
	fixture::poke32(image, 12, pages);
	fixture::seal(image);
	support::write_file(path, image);
	const off_t size = off_t(pages) * page_size, last = size - page_size;
	{
		support::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
		const std::vector<std::uint8_t> page(page_size, 0);
		ASSERT_EQ(::pwrite(fd.get(), page.data(), page.size(), last), ssize_t(page_size));
	}
	settle(path);
	Session s(dir.path());
	std::vector<Step> steps;
	int code;
	{
		Steps io(true);
		io.fail_fsync = true;
		code = s.upgrade(path);
		steps = io.steps;
	}
	EXPECT_EQ(code, EIO) << s.report(code);
	const off_t first = off_t(image.size());
	const std::vector<Step> expected = {
		{Step::reserve, 0, first},   {Step::reserve, last, page_size},
		{Step::write, 0, first},     {Step::write, last, page_size},
		{Step::give_back, size, 0},    {Step::write, 0, page_size},
	};
	EXPECT_EQ(steps, expected);
	EXPECT_EQ(support::stat_of(path).st_size, size);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// Format 1 files whose new file outgrows the original (entries of 63
// bytes: 8 fit a 512-byte format 1 page, 7 a format 3 one), and falls short
// of it (pages that hold nothing go).
struct Resized {
	fixture::Db grows, shrinks;
	Resized()
	{
		std::vector<fixture::Record> recs;
		for (int i = 0; i < 2800; i++)
			recs.push_back({"k" + std::to_string(100000 + i), std::string(63 - 4 - 7, 'v')});
		grows = fixture::make(1, 512, recs);
		shrinks = fixture::make(1, 512, fixture::records(2000, 0, 40));
		for (std::size_t i = shrinks.pages.size(); i-- > 0;)
			shrinks.pages.insert(shrinks.pages.begin() + long(i), fixture::Page{});
	}
};

// However the records pack, the first reservation covers the original's
// size, every write lands in space reserved before it, no block is written
// twice, and what was reserved past the new file's end is given back.
TEST(Format1, ReservesAtLeastItsSizeFirstAndGivesBackTheRest)
{
	const Resized files;
	for (const auto &[name, db] : {std::pair{"grows", files.grows}, {"shrinks", files.shrinks}}) {
		SCOPED_TRACE(name);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, db);
		settle(path);
		Session s(dir.path());
		std::vector<Step> steps;
		{
			Steps io;
			ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
			steps = io.steps;
		}
		const off_t upgraded = support::stat_of(path).st_size;
		ASSERT_FALSE(steps.empty());
		EXPECT_EQ(steps[0].kind, Step::reserve);
		EXPECT_EQ(steps[0].off, 0);
		EXPECT_GE(steps[0].len, off_t(image.size()));
		// Blocks that hold reserved bytes are not asked for again.
		struct statvfs fs;
		ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
		const off_t block = off_t(fs.f_frsize);
		off_t reserved = 0, written = 0;
		// Each block once: btrfs short of room refuses a write into a
		// block that an earlier one left dirty.
		std::set<off_t> blocks_written;
		for (const Step &step : steps) {
			if (step.kind == Step::reserve) {
				EXPECT_EQ(step.off, (reserved + block - 1) / block * block)
					<< "each reservation goes on from the block after the last";
				reserved = step.off + step.len;
			} else if (step.kind == Step::write) {
				EXPECT_LE(step.off + step.len, reserved) << testing::PrintToString(step);
				written = std::max(written, step.off + step.len);
				for (off_t b = step.off / block; b * block < step.off + step.len; b++)
					EXPECT_TRUE(blocks_written.insert(b).second)
						<< "block " << b << " written again by " << testing::PrintToString(step);
			}
		}
		EXPECT_EQ(written, upgraded);
		if (reserved > upgraded) {
			EXPECT_EQ(steps.back().kind, Step::write) << "the meta page comes last";
			EXPECT_NE(std::find(steps.begin(), steps.end(), Step{Step::give_back, upgraded, 0}),
				  steps.end());
		}
		EXPECT_EQ(support::check_upgraded(path, fixture::flatten(db), 0), "");
	}
}

// A reservation made as the new file outgrows the first, or the giving
// back of what it did not use, that fails fails the upgrade, saying so, with
// the original as it was and nothing beside it.
TEST(Format1, AFailedReservationOrGivingBackFailsTheUpgrade)
{
	const Resized files;
	const struct {
		const char *name;
		const fixture::Db &db;
		vesk::Call call;
		int skip; // calls of the kind that go through first; the rest fail
		int error;
		const char *detail;
	} cases[] = {
		// As a file size limit fails it, with and without the growth,
		// which the packer's own failure, past the page numbers, must not
		// be taken for.
		{"growing", files.grows, vesk::Call::allocate, 1, EFBIG,
		 R"(\(reserving [0-9]+ bytes for the new file \.db\.vesk-upgrade\.[A-Za-z0-9]{6}\)\n$)"},
		{"giving_back", files.shrinks, vesk::Call::truncate, 0, EIO,
		 R"(\(giving back the space the new file \.db\.vesk-upgrade\.[A-Za-z0-9]{6} did )"
		 R"(not use\)\n$)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image = support::write_db(path, c.db);
		Session s(dir.path());
		int code;
		{
			support::TestIo io;
			int seen = 0;
			io.hook = [&](const vesk::CallArgs &args) {
				return args.call == c.call && seen++ >= c.skip ? c.error : 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, c.error);
		EXPECT_TRUE(std::regex_search(s.report(code), std::regex(c.detail))) << s.report(code);
		EXPECT_EQ(support::read_file(path), image);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

} // namespace
