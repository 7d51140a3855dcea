// The upgrade paths end to end: what the files hold after the built tool
// has had the real library upgrade them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace {

using support::Scratch;
using fixture::Db;
using fixture::Record;

// Records whose entries take exactly `size` bytes each.
std::vector<Record> sized(std::size_t n, std::size_t size)
{
	std::vector<Record> out;
	for (std::size_t i = 0; i < n; i++)
		out.push_back({"k" + std::to_string(1000 + i), std::string(size - 9, char('a' + i % 26))});
	return out;
}

// The new file must hold the same records, packed greedily into format 3
// pages of the same size, with a fresh format 3 meta page.
void expect_format3(const std::string &path, std::uint32_t page_size,
		    const std::vector<Record> &records, std::uint32_t flags)
{
	Db out;
	ASSERT_EQ(e2e::decode_file(path, out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(out.page_size, page_size);
	EXPECT_EQ(out.flags, flags);
	EXPECT_EQ(out.record_count, records.size());
	EXPECT_EQ(fixture::flatten(out), records);
	EXPECT_EQ(out.pages, fixture::pack(records, page_size, 3));
	EXPECT_EQ(out.writer_major, 3);
	EXPECT_EQ(out.writer_minor, 3);
	EXPECT_EQ(out.writer_patch, 11);
}

struct PathCase {
	const char *name;
	std::uint32_t version, page_size, flags;
	std::vector<Record> (*records)();
	// Lays the records out otherwise than pack() does.
	void (*relayout)(Db &db) = nullptr;
	// Changes bytes that the upgrade does not mind.
	void (*damage)(std::vector<std::uint8_t> &image) = nullptr;
};

void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class UpgradePath : public testing::TestWithParam<PathCase> {};

TEST_P(UpgradePath, RewritesToFormat3KeepingEveryRecord)
{
	const PathCase &c = GetParam();
	Scratch dir;
	const auto recs = c.records();
	Db db = fixture::make(c.version, c.page_size, recs, c.flags);
	if (c.relayout)
		c.relayout(db);
	auto image = fixture::encode(db);
	if (c.damage)
		c.damage(image);
	fixture::write_file(dir.file("db"), image);

	auto r = e2e::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	expect_format3(dir.file("db"), c.page_size, recs, c.version == 2 ? c.flags : 0);
	if (c.version == 2) {
		// Only the meta page changes.
		const auto after = fixture::read_file(dir.file("db"));
		ASSERT_EQ(after.size(), image.size());
		EXPECT_TRUE(std::equal(after.begin() + c.page_size, after.end(),
				       image.begin() + c.page_size));
	}
}

const PathCase path_cases[] = {
	{"f1_512_dups", 1, 512, 0, [] { return fixture::records(200, 5, 16); }},
	{"f1_4096", 1, 4096, 0, [] { return fixture::records(1000, 0, 40, 2); }},
	{"f1_65536", 1, 65536, 0, [] { return fixture::records(3000, 7, 60, 3); }},
	// Two 2044-byte entries fill format 1's page but not format 3's: the
	// page count doubles.
	{"f1_pages_grow", 1, 4096, 0, [] { return sized(10, 2044); }},
	{"f1_max_size_entries", 1, 4096, 0, [] { return sized(5, 4084); }},
	{"f1_no_records", 1, 1024, 0, [] { return std::vector<Record>{}; }},
	// One record a page and empty pages between: the new file is packed
	// greedily and the empty pages are gone.
	{"f1_sparse_pages", 1, 512, 0, [] { return fixture::records(12, 4, 10, 4); },
	 [](Db &db) {
		 auto all = fixture::flatten(db);
		 db.pages.clear();
		 for (const auto &r : all) {
			 db.pages.push_back({r});
			 db.pages.push_back({});
		 }
	 }},
	{"f1_only_empty_pages", 1, 512, 0, [] { return std::vector<Record>{}; },
	 [](Db &db) { db.pages.assign(3, {}); }},
	// Bytes the format leaves zero are not checked, and the new file has
	// zeros there.
	{"f1_junk_in_unused_bytes", 1, 512, 0, [] { return fixture::records(30); },
	 nullptr, [](std::vector<std::uint8_t> &im) {
		 im[100] = 0xab;
		 im[511] = 0x01;
		 im[1023] = 0xcd;
	 }},
	{"f2_1024", 2, 1024, 0, [] { return fixture::records(300, 0, 16, 5); }},
	{"f2_8192_sorted", 2, 8192, fixture::FLAG_DUPS_SORTED,
	 [] { return fixture::records(800, 3, 24, 6); }},
	{"f2_65536", 2, 65536, 0, [] { return fixture::records(2500, 0, 80, 7); }},
	{"f2_no_records", 2, 512, fixture::FLAG_DUPS_SORTED, [] { return std::vector<Record>{}; }},
	{"f2_junk_in_meta_tail", 2, 2048, 0, [] { return fixture::records(50); },
	 nullptr, [](std::vector<std::uint8_t> &im) {
		 im[300] = 0x77;
		 im[2047] = 0x01;
		 fixture::seal(im);
	 }},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpgradePath, testing::ValuesIn(path_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(UpgradeFormat2, CopiesADamagedDataPageUnread)
{
	Scratch dir;
	auto image = fixture::encode(fixture::make(2, 1024, fixture::records(100)));
	image[1024 + 40] ^= 0x20; // page 1's checksum no longer matches
	fixture::write_file(dir.file("db"), image);

	auto r = e2e::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	const auto after = fixture::read_file(dir.file("db"));
	ASSERT_EQ(after.size(), image.size());
	EXPECT_EQ(fixture::peek32(after, 4), 3u);
	EXPECT_EQ(fixture::peek32(after, 28),
		  fixture::page_checksum(std::span(after).first(1024), 28));
	EXPECT_TRUE(std::equal(after.begin() + 1024, after.end(), image.begin() + 1024));
}

TEST(UpgradeFormat3, LeavesTheFileAsItIsWithoutReadingDataPages)
{
	Scratch dir;
	auto image = fixture::encode(fixture::make(3, 512, fixture::records(40, 2)));
	image[512 + 30] ^= 0x01; // a damaged data page is not looked at
	fixture::write_file(dir.file("db"), image);
	e2e::set_mtime(dir.file("db"), 1000000000);
	const auto before = e2e::snapshot(dir.file("db"));

	auto r = e2e::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(e2e::snapshot(dir.file("db")), before);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

// -s on the upgrade: format 1 learns that its duplicates are sorted only
// after the rewrite has checked it; format 2 already says.
struct SortedCase {
	const char *name;
	std::uint32_t version, flags;
	bool dash_s;
	bool unsorted; // reverse the values of each run of equal keys
	bool only_last_pair = false; // only the very last duplicates out of order
	// Expected: the report text (empty: success) and, on success, the flags.
	const char *error;
	std::uint32_t new_flags;
};

void PrintTo(const SortedCase &c, std::ostream *os) { *os << c.name; }

std::vector<Record> unsort(std::vector<Record> recs, bool only_last)
{
	for (std::size_t i = 1; i < recs.size(); i++) {
		if (recs[i].key == recs[i - 1].key && recs[i].value != recs[i - 1].value &&
		    (!only_last || i + 1 == recs.size())) {
			std::swap(recs[i].value, recs[i - 1].value);
			i++;
		}
	}
	return recs;
}

class SortedDuplicates : public testing::TestWithParam<SortedCase> {};

TEST_P(SortedDuplicates, FlagFollowsTheCheck)
{
	const SortedCase &c = GetParam();
	Scratch dir;
	// Every 4th key repeats; 400 records, the last one a duplicate.
	auto recs = fixture::records(401, 4, 12, 9);
	ASSERT_EQ(recs[400].key, recs[399].key);
	if (c.unsorted)
		recs = unsort(recs, c.only_last_pair);
	e2e::write_db(dir.file("F"), fixture::make(c.version, 1024, recs, c.flags));
	const auto before = e2e::snapshot(dir.file("F"));

	std::vector<std::string> args = {"-h", dir.path(), "F"};
	if (c.dash_s)
		args.insert(args.begin(), "-s");
	auto r = e2e::run_tool({args, dir.path()});
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"F"});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_EQ(r.err, e2e::upgrade_report("F", c.error));
		EXPECT_EQ(e2e::snapshot(dir.file("F")), before);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	expect_format3(dir.file("F"), 1024, recs, c.new_flags);
}

constexpr const char *unsorted_text = "duplicate records are not in sorted order";
constexpr std::uint32_t SORTED = fixture::FLAG_DUPS_SORTED;

const SortedCase sorted_cases[] = {
	{"f1_sorted_with_s", 1, 0, true, false, false, "", SORTED},
	{"f1_sorted_without_s", 1, 0, false, false, false, "", 0},
	{"f1_unsorted_with_s", 1, 0, true, true, false, unsorted_text, 0},
	{"f1_last_pair_unsorted_with_s", 1, 0, true, true, true, unsorted_text, 0},
	{"f1_unsorted_without_s", 1, 0, false, true, false, "", 0},
	{"f2_unsorted_unflagged_with_s", 2, 0, true, true, false, "", 0},
	{"f2_sorted_flagged_with_s", 2, SORTED, true, false, false, "", SORTED},
};

INSTANTIATE_TEST_SUITE_P(Cases, SortedDuplicates, testing::ValuesIn(sorted_cases),
			 [](const auto &info) { return std::string(info.param.name); });

TEST(SeveralFiles, AreAllUpgradedInOneRun)
{
	Scratch dir;
	const auto ra = fixture::records(150, 0, 16, 11), rb = fixture::records(150, 3, 16, 12);
	e2e::write_db(dir.file("a"), fixture::make(1, 512, ra));
	e2e::write_db(dir.file("b"), fixture::make(2, 4096, rb, SORTED));
	e2e::write_db(dir.file("c"), fixture::make(3, 2048, fixture::records(20)));
	e2e::write_db(dir.file("d"), fixture::make(1, 512, ra));
	const auto c_before = e2e::snapshot(dir.file("c"));

	auto r = e2e::run_tool({{"-h", dir.path(), "a", "b", "c", "d"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	expect_format3(dir.file("a"), 512, ra, 0);
	expect_format3(dir.file("b"), 4096, rb, SORTED);
	expect_format3(dir.file("d"), 512, ra, 0);
	EXPECT_EQ(e2e::snapshot(dir.file("c")), c_before);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "c", "d"}));

	// Each file gets an id of its own, even two with the same records.
	Db a, b, d;
	ASSERT_EQ(e2e::decode_file(dir.file("a"), a), "");
	ASSERT_EQ(e2e::decode_file(dir.file("b"), b), "");
	ASSERT_EQ(e2e::decode_file(dir.file("d"), d), "");
	EXPECT_NE(a.file_id, b.file_id);
	EXPECT_NE(a.file_id, d.file_id);
}

TEST(SeveralFiles, RunStopsAtTheFirstFailure)
{
	Scratch dir;
	const auto recs = fixture::records(100, 0, 16, 13);
	e2e::write_db(dir.file("a"), fixture::make(1, 512, recs));
	auto bad = fixture::encode(fixture::make(1, 512, recs));
	fixture::poke64(bad, 16, recs.size() + 1);
	fixture::write_file(dir.file("b"), bad);
	e2e::write_db(dir.file("c"), fixture::make(1, 512, recs));
	e2e::write_db(dir.file("d"), fixture::make(2, 512, recs));
	const auto b_before = e2e::snapshot(dir.file("b"));
	const auto c_before = e2e::snapshot(dir.file("c"));
	const auto d_before = e2e::snapshot(dir.file("d"));

	auto r = e2e::run_tool({{"-h", dir.path(), "a", "b", "c", "d"}, dir.path()});
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, e2e::upgrade_report("b", "database file is corrupt"));
	expect_format3(dir.file("a"), 512, recs, 0);
	EXPECT_EQ(e2e::snapshot(dir.file("b")), b_before);
	EXPECT_EQ(e2e::snapshot(dir.file("c")), c_before);
	EXPECT_EQ(e2e::snapshot(dir.file("d")), d_before);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

} // namespace
