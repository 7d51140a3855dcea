// One case of each refusal the tool reports for a file, end to end: the
// exact report, status 1, and the original as it was with nothing beside
// it.  Which bytes give which code is the library's, tested in process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;
using Bytes = std::vector<std::uint8_t>;

enum class Kind { File, Directory, Missing };

struct ErrorCase {
	const char *name;
	const char *text;
	Kind kind = Kind::File;
	Bytes (*bytes)() = nullptr;
	const char *file = "db";
	const char *printed = nullptr; // the name as the report writes it, when not file
	// What the library adds, "{dir}" standing for the file's directory.
	const char *detail = nullptr;
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

Bytes corrupt()
{
	auto b = fixture::encode(fixture::make(1, 512, fixture::records(60)));
	fixture::poke64(b, 16, 61);
	return b;
}

const ErrorCase error_cases[] = {
	{"not_a_database", "not a vesk database file", Kind::File,
	 [] { return Bytes{'V', 'E', 'S', 'X', 1, 0, 0, 0}; }, "db", nullptr,
	 "the file does not begin with \"VESK\""},
	{"corrupt", "database file is corrupt", Kind::File, corrupt, "db", nullptr,
	 "the meta page counts 61 records, the pages hold 60"},
	{"newer_format", "database file was written by a newer library version", Kind::File,
	 [] {
		 auto b = fixture::encode(fixture::make(3, 512, fixture::records(60)));
		 fixture::poke32(b, 4, 4);
		 fixture::seal(b);
		 return b;
	 },
	 "db", nullptr, "format 4; this library reads formats 1 to 3"},
	{"directory", "Is a directory", Kind::Directory},
	// The name as the home makes it, which the report alone does not show.
	{"missing_file", "No such file or directory", Kind::Missing, nullptr, "db", nullptr,
	 "opening {dir}/db"},
	// The name is an argument of the report, never its format.
	{"name_with_per_cent_signs", "No such file or directory", Kind::Missing, nullptr,
	 "50%s%n%d.db", nullptr, "opening {dir}/50%s%n%d.db"},
	// A name cannot forge a line: the report stays one.
	{"name_with_a_line_break", "database file is corrupt", Kind::File, corrupt,
	 "evil.vesk: done\nvesk_upgrade: x", "evil.vesk: done\\nvesk_upgrade: x",
	 "the meta page counts 61 records, the pages hold 60"},
};

class Refused : public testing::TestWithParam<ErrorCase> {};

TEST_P(Refused, ReportsExactlyAndLeavesEverythingAsItWas)
{
	const ErrorCase &c = GetParam();
	Scratch dir;
	const std::string path = dir.file(c.file);
	switch (c.kind) {
	case Kind::File:
		support::write_file(path, c.bytes());
		break;
	case Kind::Directory:
		ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
		break;
	case Kind::Missing:
		break;
	}
	const auto names = dir.entries();
	std::optional<support::Snapshot> before;
	if (c.kind != Kind::Missing)
		before = support::snapshot(path);

	auto r = support::run_tool({{"-h", dir.path(), c.file}, dir.path()});
	EXPECT_EQ(r.term_signal, 0) << support::describe(r);
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.out, "");
	const std::string printed = c.printed ? c.printed : c.file;
	if (c.detail) {
		std::string detail = c.detail;
		if (auto at = detail.find("{dir}"); at != std::string::npos)
			detail.replace(at, 5, dir.path());
		EXPECT_EQ(r.err, support::upgrade_report(printed, c.text, detail));
	} else {
		EXPECT_EQ(r.err, support::upgrade_report(printed, c.text));
	}
	EXPECT_EQ(dir.entries(), names);
	if (before) {
		EXPECT_EQ(support::snapshot(path), *before);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(error_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
