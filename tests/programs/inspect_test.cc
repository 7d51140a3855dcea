// vesk_inspect, run as its users run it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;

support::Result inspect(const Scratch &dir, const std::vector<std::string> &args)
{
	return support::run_inspect(args, dir.path());
}

struct Inspect : testing::Test {
	Scratch dir;
	void make(const std::string &name, std::uint32_t version, std::uint32_t page_size,
		  std::size_t n, std::size_t dup_every = 0, std::uint32_t flags = 0)
	{
		support::write_db(dir.file(name),
				  fixture::make(version, page_size,
						fixture::records(n, dup_every), flags));
	}
	std::vector<std::uint8_t> damaged(std::uint32_t version, std::size_t offset)
	{
		auto image = fixture::encode(fixture::make(version, 512, fixture::records(60)));
		image[offset] ^= 0x40;
		return image;
	}
};

TEST_F(Inspect, OneLinePerFile)
{
	make("one", 1, 512, 0);
	make("two", 2, 4096, 300, 3, fixture::FLAG_DUPS_SORTED);
	make("two-unsorted", 2, 1024, 10);
	make("three", 3, 65536, 1);
	const auto two_pages = std::to_string(support::read_file(dir.file("two")).size() / 4096);
	const support::Result r = inspect(dir, {"one", "two", "two-unsorted", "three"});
	EXPECT_EQ(r.out,
		  "one: format 1, page size 512, 1 pages, 0 records, duplicates unrecorded, needs upgrade\n"
		  "two: format 2, page size 4096, " + two_pages +
			  " pages, 300 records, duplicates sorted, needs upgrade\n"
		  "two-unsorted: format 2, page size 1024, 2 pages, 10 records, duplicates unsorted, needs upgrade\n"
		  "three: format 3, page size 65536, 2 pages, 1 records, duplicates unsorted, current\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_code, 0);
}

// Every page is checked, checksums of formats 2 and 3 included; a bad file
// is named on standard error and the rest still get their line.
TEST_F(Inspect, BadFilesAreNamedAndSkipped)
{
	make("good", 1, 512, 5);
	support::write_file(dir.file("v2-data"), damaged(2, 512 + 30));
	support::write_file(dir.file("v3-data"), damaged(3, 1024 + 20));
	support::write_file(dir.file("v1-data"), damaged(1, 512 + 8 + 1));
	auto flags = fixture::encode(fixture::make(2, 512, fixture::records(3)));
	fixture::poke32(flags, 24, 0x6);
	fixture::seal(flags);
	support::write_file(dir.file("v2-flags"), flags);
	support::write_file(dir.file("v3-unsorted"),
			    fixture::encode(fixture::make(3, 512, {{{"a", "2"}, {"a", "1"}}},
							  fixture::FLAG_DUPS_SORTED)));
	ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);

	const support::Result r = inspect(dir, {"v2-data", "v3-data", "v1-data", "v2-flags", "v3-unsorted",
				       "fifo", "sub", "missing", "good"});
	EXPECT_EQ(r.err, std::string("vesk_inspect: v2-data: database file is corrupt\n"
				     "vesk_inspect: v3-data: database file is corrupt\n"
				     "vesk_inspect: v1-data: database file is corrupt\n"
				     "vesk_inspect: v2-flags: database file is corrupt\n"
				     "vesk_inspect: v3-unsorted: duplicate records are not in sorted order\n"
				     "vesk_inspect: fifo: not a vesk database file\n"
				     "vesk_inspect: sub: ") +
				 std::strerror(EISDIR) + "\nvesk_inspect: missing: " +
				 std::strerror(ENOENT) + "\n");
	EXPECT_EQ(r.out, "good: format 1, page size 512, 2 pages, 5 records, duplicates unrecorded, "
			 "needs upgrade\n");
	EXPECT_EQ(r.exit_code, 1);
}

TEST_F(Inspect, NoArgumentsIsUsage)
{
	const support::Result r = inspect(dir, {});
	EXPECT_EQ(r.err, "usage: vesk_inspect vesk_file ...\n");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.exit_code, 1);
}

// Reading only: a file locked by another holder is still read, and nothing
// in the directory changes, times included.
TEST_F(Inspect, WritesNothingAndTakesNoLock)
{
	make("db", 1, 512, 50);
	const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, dir.file("db").c_str(), old, 0), 0);
	const auto before = support::read_file(dir.file("db"));
	int fd = open(dir.file("db").c_str(), O_RDONLY);
	ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
	const support::Result r = inspect(dir, {"db"});
	close(fd);
	EXPECT_EQ(r.exit_code, 0) << r.err;
	EXPECT_EQ(support::read_file(dir.file("db")), before);
	EXPECT_EQ(support::snapshot(dir.file("db")).mtime_ns / 1000000000, old[1].tv_sec);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

} // namespace
