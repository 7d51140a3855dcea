// Each upgrade path, checked against the fixture's independent decoder.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"
#include "vesk.h"

namespace {

using fixture::Db;
using fixture::Record;
using support::Session;
using support::Scratch;

enum class Kind { empty, one, many, largest, dups };

std::vector<Record> records_of(Kind kind, std::uint32_t page_size)
{
	switch (kind) {
	case Kind::empty:
		return {};
	case Kind::one:
		return {{"k", "v"}};
	case Kind::many: // more than one buffer's worth for every page size
		return fixture::records(45000, 0, 20);
	case Kind::largest: {
		std::vector<Record> recs;
		for (int i = 0; i < 20; i++) {
			const std::string digits = std::to_string(i); // "k00012", 6 bytes
			recs.push_back({"k" + std::string(5 - digits.size(), '0') + digits,
					std::string(page_size - 12 - 4 - 6, char('a' + i))});
		}
		return recs;
	}
	case Kind::dups:
		return fixture::records(700, 3, 12);
	}
	return {};
}

const char *kind_name(Kind kind)
{
	const char *names[] = {"empty", "one", "many", "largest", "dups"};
	return names[static_cast<int>(kind)];
}

void PrintTo(Kind kind, std::ostream *os)
{
	*os << kind_name(kind);
}

using PathParam = std::tuple<std::uint32_t, std::uint32_t, Kind>;

struct UpgradePath : testing::TestWithParam<PathParam> {};

TEST_P(UpgradePath, EndsInFormat3WithTheSameRecords)
{
	const auto [version, page_size, kind] = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = records_of(kind, page_size);
	const std::uint32_t flags =
		version >= 2 && kind == Kind::dups ? fixture::FLAG_DUPS_SORTED : 0;
	const auto before = support::write_db(path, fixture::make(version, page_size, recs, flags));
	// An old time that a rewrite could not keep by accident.
	const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
	const struct stat st = support::stat_of(path);

	{
		Session s(dir.path());
		ASSERT_EQ(s.upgrade(path), 0);
	}

	const auto after = support::read_file(path);
	const Db db = support::decoded(path);
	EXPECT_EQ(db.version, 3u);
	EXPECT_EQ(db.page_size, page_size);
	EXPECT_EQ(db.flags, flags);
	EXPECT_EQ(fixture::flatten(db), recs);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	const struct stat now = support::stat_of(path);
	switch (version) {
	case 1:
		EXPECT_EQ(db.pages, fixture::pack(recs, page_size, 3));
		break;
	case 2:
		ASSERT_EQ(after.size(), before.size());
		EXPECT_TRUE(std::equal(after.begin() + page_size, after.end(),
				       before.begin() + page_size))
			<< "data pages changed";
		EXPECT_EQ(db.writer_major, VESK_VERSION_MAJOR);
		EXPECT_EQ(db.writer_minor, VESK_VERSION_MINOR);
		EXPECT_EQ(db.writer_patch, VESK_VERSION_PATCH);
		break;
	case 3:
		EXPECT_EQ(after, before);
		EXPECT_EQ(now.st_ino, st.st_ino);
		EXPECT_EQ(now.st_mtim.tv_sec, old[1].tv_sec);
		break;
	}
	if (version != 3) {
		EXPECT_NE(now.st_ino, st.st_ino) << "not replaced";
		EXPECT_NE(db.file_id, Db{}.file_id) << "file id not drawn anew";
	}
}

INSTANTIATE_TEST_SUITE_P(
	All, UpgradePath,
	testing::Combine(testing::Values(1u, 2u, 3u), testing::Values(512u, 4096u, 65536u),
			 testing::Values(Kind::empty, Kind::one, Kind::many, Kind::largest,
					 Kind::dups)),
	[](const testing::TestParamInfo<PathParam> &param_info) {
		return "v" + std::to_string(std::get<0>(param_info.param)) + "_" +
		       std::to_string(std::get<1>(param_info.param)) + "_" +
		       kind_name(std::get<2>(param_info.param));
	});

// Layouts other than the fixture's own packing, and bytes the format leaves
// zero but does not check: the new file holds the same records, packed
// greedily, and zeros where the format leaves them.
struct LayoutCase {
	const char *name;
	std::uint32_t version, page_size;
	std::vector<Record> (*records)();
	void (*relayout)(Db &db) = nullptr;
	void (*junk)(std::vector<std::uint8_t> &image) = nullptr;
};

void PrintTo(const LayoutCase &c, std::ostream *os)
{
	*os << c.name;
}

// Records whose entries take exactly `size` bytes each.
std::vector<Record> sized(std::size_t n, std::size_t size)
{
	std::vector<Record> out;
	for (std::size_t i = 0; i < n; i++)
		out.push_back({"k" + std::to_string(1000 + i), std::string(size - 9, char('a' + i % 26))});
	return out;
}

struct Layout : testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, IsRepackedWithTheSameRecords)
{
	const LayoutCase &c = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const auto recs = c.records();
	Db db = fixture::make(c.version, c.page_size, recs);
	if (c.relayout)
		c.relayout(db);
	auto image = fixture::encode(db);
	if (c.junk)
		c.junk(image);
	support::write_file(path, image);

	Session s(dir.path());
	ASSERT_EQ(s.upgrade(path), 0);
	const Db out = support::decoded(path); // zeros checked where the format has them
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(fixture::flatten(out), recs);
	if (c.version == 1) {
		EXPECT_EQ(out.pages, fixture::pack(recs, c.page_size, 3));
	}
}

const LayoutCase layouts[] = {
	// Two 2044-byte entries fill format 1's page but not format 3's: the
	// page count doubles.
	{"pages_grow", 1, 4096, [] { return sized(10, 2044); }},
	{"only_empty_pages", 1, 512, [] { return std::vector<Record>{}; },
	 [](Db &db) { db.pages.assign(3, {}); }},
	{"empty_pages_between_records", 1, 512, [] { return fixture::records(12, 4, 10, 4); },
	 [](Db &db) {
		 auto all = fixture::flatten(db);
		 db.pages.clear();
		 for (const auto &r : all) {
			 db.pages.push_back({r});
			 db.pages.push_back({});
		 }
	 }},
	{"junk_in_unused_bytes", 1, 512, [] { return fixture::records(30); }, nullptr,
	 [](std::vector<std::uint8_t> &im) {
		 im[100] = 0xab;
		 im[511] = 0x01;
		 im[1023] = 0xcd;
	 }},
	{"junk_in_the_meta_page_tail", 2, 2048, [] { return fixture::records(50); }, nullptr,
	 [](std::vector<std::uint8_t> &im) {
		 im[300] = 0x77;
		 im[2047] = 0x01;
		 fixture::seal(im);
	 }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Layout, testing::ValuesIn(layouts),
			 [](const testing::TestParamInfo<LayoutCase> &param_info) { return param_info.param.name; });

std::vector<Record> unsorted_dups()
{
	return {{"a", "1"}, {"b", "2"}, {"b", "1"}, {"c", "0"}};
}

struct Duplicates : testing::Test {
	Scratch dir;
	std::string path = dir.file("db");
};

TEST_F(Duplicates, SortedFlagIsRecordedOnceChecked)
{
	const auto recs = fixture::records(300, 2, 8);
	support::write_db(path, fixture::make(1, 512, recs));
	Session s(dir.path());
	ASSERT_EQ(s.upgrade(path, VESK_UPGRADE_SORTED_DUPS), 0);
	const Db db = support::decoded(path);
	EXPECT_EQ(db.flags, fixture::FLAG_DUPS_SORTED);
	EXPECT_EQ(fixture::flatten(db), recs);
}

TEST_F(Duplicates, UnsortedOnesRefuseTheSortedFlagAndLeaveTheFile)
{
	const auto before = support::write_db(path, fixture::make(1, 512, unsorted_dups()));
	Session s(dir.path());
	EXPECT_EQ(s.upgrade(path, VESK_UPGRADE_SORTED_DUPS), VESK_DUPS_UNSORTED);
	EXPECT_EQ(support::read_file(path), before);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

TEST_F(Duplicates, UnsortedOnesKeepTheirOrderWithoutTheFlag)
{
	support::write_db(path, fixture::make(1, 512, unsorted_dups()));
	Session s(dir.path());
	ASSERT_EQ(s.upgrade(path), 0);
	const Db db = support::decoded(path);
	EXPECT_EQ(db.flags, 0u);
	EXPECT_EQ(fixture::flatten(db), unsorted_dups());
}

// Format 2 already says whether its duplicates are sorted.
TEST_F(Duplicates, Format2IgnoresTheUpgradeFlag)
{
	support::write_db(path, fixture::make(2, 512, unsorted_dups()));
	Session s(dir.path());
	ASSERT_EQ(s.upgrade(path, VESK_UPGRADE_SORTED_DUPS), 0);
	EXPECT_EQ(support::decoded(path).flags, 0u);
}

// The upgrade changes no data: a damaged data page of format 2 passes into
// format 3 as it was.
TEST(Format2, DataPagesAreCopiedUnread)
{
	Scratch dir;
	const std::string path = dir.file("db");
	auto image = fixture::encode(fixture::make(2, 1024, fixture::records(200)));
	image[1024 + 40] ^= 0xff;
	fixture::poke32(image, 2 * 1024, 77); // a wrong page number as well
	support::write_file(path, image);

	Session s(dir.path());
	ASSERT_EQ(s.upgrade(path), 0);
	const auto after = support::read_file(path);
	ASSERT_EQ(after.size(), image.size());
	EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), image.begin() + 1024));
	EXPECT_EQ(fixture::peek32(after, 4), 3u);
}

// Only the meta page of format 3 is checked, and nothing is written.
TEST(Format3, DamagedDataIsLeftAlone)
{
	Scratch dir;
	const std::string path = dir.file("db");
	auto image = fixture::encode(fixture::make(3, 512, fixture::records(50)));
	image[600] ^= 0xff;
	support::write_file(path, image);
	Session s(dir.path());
	EXPECT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(support::read_file(path), image);
}

// A time past 2038 (here 2100) does not fit a 32-bit time_t: a build
// without 64-bit times could not even stat such a file (EOVERFLOW).
TEST(Times, PastTheYear2038AreNoObstacle)
{
	constexpr std::int64_t year_2100 = 4102444800;
	for (std::uint32_t version : {1u, 2u}) {
		Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(100);
		support::write_db(path, fixture::make(version, 512, recs));
		support::set_mtime(path, year_2100);
		if (support::stat_of(path).st_mtim.tv_sec != year_2100)
			GTEST_SKIP() << "the file system of " << path << " keeps no time past 2038";
		Session s(dir.path());
		ASSERT_EQ(s.upgrade(path), 0) << "format " << version;
		const Db db = support::decoded(path);
		EXPECT_EQ(db.version, 3u);
		EXPECT_EQ(fixture::flatten(db), recs);
	}
}

// The record count is 64 bits: past 2^32 in a format 2 file, whose data
// pages the upgrade does not count, the check tells it and the new meta
// page keeps it whole.
TEST(Format2, RecordCountPast2To32IsKept)
{
	Scratch dir;
	const std::string path = dir.file("db");
	constexpr std::uint64_t count = (std::uint64_t(1) << 32) + 7;
	Db db = fixture::make(2, 512, fixture::records(30));
	db.record_count = count;
	const auto image = support::write_db(path, db);
	Session s(dir.path());
	vesk_file_info info = {};
	ASSERT_EQ(s.check(path, 0, &info), 0);
	EXPECT_EQ(info.records, count);
	ASSERT_EQ(s.upgrade(path), 0);
	const auto after = support::read_file(path);
	ASSERT_EQ(after.size(), image.size());
	EXPECT_EQ(fixture::peek32(after, 4), 3u);
	EXPECT_EQ(fixture::peek32(after, 16), std::uint32_t(count));
	EXPECT_EQ(fixture::peek32(after, 20), std::uint32_t(count >> 32));
	EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), image.begin() + 512));
}

// The file id is drawn for each file that reaches format 3: two files
// alike in every byte get two ids.
TEST(FileId, IsDrawnForEachFile)
{
	Scratch dir;
	const auto db = fixture::make(2, 512, fixture::records(20));
	support::write_db(dir.file("a"), db);
	support::write_db(dir.file("b"), db);
	Session s(dir.path());
	ASSERT_EQ(s.upgrade(dir.file("a")), 0);
	ASSERT_EQ(s.upgrade(dir.file("b")), 0);
	EXPECT_NE(support::decoded(dir.file("a")).file_id, support::decoded(dir.file("b")).file_id);
}

} // namespace

// What the last upgrade on a handle did, told apart where its code is 0
// alike: the format it found, and the meta page of the file it left.
struct OutcomeCase {
	const char *name;
	std::uint32_t version, flags, upgrade_flags;
	int dups_left; // of the file left at the name
};

const OutcomeCase outcome_cases[] = {
	{"format1", 1, 0, 0, VESK_DUPS_NOT_SORTED},
	{"format1_sorted", 1, 0, VESK_UPGRADE_SORTED_DUPS, VESK_DUPS_SORTED},
	{"format2", 2, 0, 0, VESK_DUPS_NOT_SORTED},
	{"format2_sorted", 2, fixture::FLAG_DUPS_SORTED, 0, VESK_DUPS_SORTED},
	{"current", 3, fixture::FLAG_DUPS_SORTED, 0, VESK_DUPS_SORTED},
};

struct UpgradeOutcome : testing::TestWithParam<OutcomeCase> {};

TEST_P(UpgradeOutcome, SaysWhatWasFoundAndWhatWasLeft)
{
	const OutcomeCase &c = GetParam();
	Scratch dir;
	const auto recs = fixture::records(300, 0, 8);
	support::write_db(dir.file("db"), fixture::make(c.version, 1024, recs, c.flags));
	const support::Snapshot before = support::snapshot(dir.file("db"));
	Session s(dir.path());
	int from = -1;
	vesk_file_info info{};
	EXPECT_EQ(vesk_db_upgrade_outcome(s.db(), &from, &info), EINVAL) << "before any upgrade";

	ASSERT_EQ(s.upgrade(dir.file("db"), c.upgrade_flags), 0) << s.report(0);
	ASSERT_EQ(vesk_db_upgrade_outcome(s.db(), &from, &info), 0);
	EXPECT_EQ(from, int(c.version));
	const Db left = support::decoded(dir.file("db"));
	EXPECT_EQ(info.format, VESK_CURRENT_FORMAT);
	EXPECT_EQ(info.page_size, left.page_size);
	EXPECT_EQ(info.pages, left.pages.size() + 1);
	EXPECT_EQ(info.records, recs.size());
	EXPECT_EQ(info.dups, c.dups_left);
	if (c.version == VESK_CURRENT_FORMAT) {
		EXPECT_EQ(support::snapshot(dir.file("db")), before);
	}

	// Another call leaves it; a failed upgrade takes it away.
	vesk_file_info checked{};
	ASSERT_EQ(s.check(dir.file("db"), 0, &checked), 0);
	EXPECT_EQ(vesk_db_upgrade_outcome(s.db(), nullptr, nullptr), 0);
	EXPECT_EQ(s.upgrade(dir.file("missing")), ENOENT);
	EXPECT_EQ(vesk_db_upgrade_outcome(s.db(), &from, &info), EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeOutcome, testing::ValuesIn(outcome_cases),
			 [](const auto &param) { return std::string(param.param.name); });
