// What a run of the built tool adds to the library's upgrade paths (which
// are tested in process): -s reaching the library, several files in one
// run, and the stop at the first failure.
#include <gtest/gtest.h>

#include "files.h"
#include "scratch.h"
#include "tool.h"
#include "vesk.h"

namespace {

using support::Scratch;
using fixture::Db;
using fixture::Record;

// The new file must hold the same records, packed greedily into format 3
// pages of the same size, with a fresh format 3 meta page.
void expect_format3(const std::string &path, std::uint32_t page_size,
		    const std::vector<Record> &records, std::uint32_t flags)
{
	Db out;
	ASSERT_EQ(support::decode_file(path, out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(out.page_size, page_size);
	EXPECT_EQ(out.flags, flags);
	EXPECT_EQ(out.record_count, records.size());
	EXPECT_EQ(fixture::flatten(out), records);
	EXPECT_EQ(out.pages, fixture::pack(records, page_size, 3));
	EXPECT_EQ(out.writer_major, VESK_VERSION_MAJOR);
	EXPECT_EQ(out.writer_minor, VESK_VERSION_MINOR);
	EXPECT_EQ(out.writer_patch, VESK_VERSION_PATCH);
}

// -s reaches the library: a format 1 file records that its duplicates are
// sorted once the rewrite has checked it, and one whose duplicates are not
// is refused.
struct SortedCase {
	const char *name;
	bool unsorted; // swap the values of each pair of equal keys
	// Expected: the report text (empty: success) and, on success, the flags.
	const char *error;
	std::uint32_t new_flags;
};

void PrintTo(const SortedCase &c, std::ostream *os) { *os << c.name; }

std::vector<Record> unsort(std::vector<Record> recs)
{
	for (std::size_t i = 1; i < recs.size(); i++) {
		if (recs[i].key == recs[i - 1].key && recs[i].value != recs[i - 1].value) {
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
	auto recs = fixture::records(401, 4, 12, 9);
	if (c.unsorted)
		recs = unsort(recs);
	support::write_db(dir.file("F"), fixture::make(1, 1024, recs));
	const auto before = support::snapshot(dir.file("F"));

	auto r = support::run_tool({{"-s", "-h", dir.path(), "F"}, dir.path()});
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"F"});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		// Where the first pair out of order is.
		EXPECT_EQ(r.err, support::upgrade_report("F", c.error,
							 "page 1 at byte 1148: entry 5's value sorts "
							 "before that of the duplicate before it"));
		EXPECT_EQ(support::snapshot(dir.file("F")), before);
		return;
	}
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	expect_format3(dir.file("F"), 1024, recs, c.new_flags);
}

constexpr std::uint32_t SORTED = fixture::FLAG_DUPS_SORTED;

const SortedCase sorted_cases[] = {
	{"sorted", false, "", SORTED},
	{"unsorted", true, "duplicate records are not in sorted order", 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, SortedDuplicates, testing::ValuesIn(sorted_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

TEST(SeveralFiles, AreAllUpgradedInOneRun)
{
	Scratch dir;
	const auto ra = fixture::records(150, 0, 16, 11), rb = fixture::records(150, 3, 16, 12);
	support::write_db(dir.file("a"), fixture::make(1, 512, ra));
	support::write_db(dir.file("b"), fixture::make(2, 4096, rb, SORTED));
	support::write_db(dir.file("c"), fixture::make(3, 2048, fixture::records(20)));
	support::write_db(dir.file("d"), fixture::make(1, 512, ra));
	const auto c_before = support::snapshot(dir.file("c"));

	auto r = support::run_tool({{"-h", dir.path(), "a", "b", "c", "d"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	expect_format3(dir.file("a"), 512, ra, 0);
	expect_format3(dir.file("b"), 4096, rb, SORTED);
	expect_format3(dir.file("d"), 512, ra, 0);
	EXPECT_EQ(support::snapshot(dir.file("c")), c_before);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "c", "d"}));

	// Each file gets an id of its own, even two with the same records.
	Db a, b, d;
	ASSERT_EQ(support::decode_file(dir.file("a"), a), "");
	ASSERT_EQ(support::decode_file(dir.file("b"), b), "");
	ASSERT_EQ(support::decode_file(dir.file("d"), d), "");
	EXPECT_NE(a.file_id, b.file_id);
	EXPECT_NE(a.file_id, d.file_id);
}

TEST(SeveralFiles, RunStopsAtTheFirstFailure)
{
	Scratch dir;
	const auto recs = fixture::records(100, 0, 16, 13);
	support::write_db(dir.file("a"), fixture::make(1, 512, recs));
	auto bad = fixture::encode(fixture::make(1, 512, recs));
	fixture::poke64(bad, 16, recs.size() + 1);
	support::write_file(dir.file("b"), bad);
	support::write_db(dir.file("c"), fixture::make(1, 512, recs));
	support::write_db(dir.file("d"), fixture::make(2, 512, recs));
	const auto b_before = support::snapshot(dir.file("b"));
	const auto c_before = support::snapshot(dir.file("c"));
	const auto d_before = support::snapshot(dir.file("d"));

	auto r = support::run_tool({{"-h", dir.path(), "a", "b", "c", "d"}, dir.path()});
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report("b", "database file is corrupt",
						 "the meta page counts 101 records, the pages hold 100"));
	expect_format3(dir.file("a"), 512, recs, 0);
	EXPECT_EQ(support::snapshot(dir.file("b")), b_before);
	EXPECT_EQ(support::snapshot(dir.file("c")), c_before);
	EXPECT_EQ(support::snapshot(dir.file("d")), d_before);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

} // namespace
