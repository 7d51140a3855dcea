// A normal run of the tool under valgrind's memcheck: any invalid access,
// use of uninitialised memory or leak, of any kind, fails it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

const char *valgrind = "/usr/bin/valgrind";

TEST(Memcheck, UpgradeRunIsCleanUnderValgrind)
{
#ifdef VESK_SANITIZED
	GTEST_SKIP() << "a sanitizer build cannot run under valgrind";
#endif
	if (::access(valgrind, X_OK) != 0)
		GTEST_SKIP() << valgrind << " is not installed";

	support::Scratch dir("vesk-memcheck");
	// Every path in one run: format 1 over several buffer fills, with
	// sorted duplicates, format 2, and format 3 left alone.
	struct File {
		std::string name;
		std::uint32_t version;
		std::vector<fixture::Record> records;
		std::vector<std::uint8_t> original;
	} files[] = {
		{"one.vdb", 1, fixture::records(25000, 5, 100, 1), {}},
		{"two.vdb", 2, fixture::records(2000, 5, 16, 2), {}},
		{"three.vdb", 3, fixture::records(200, 5, 16, 3), {}},
	};
	std::vector<std::string> args = {"-s"};
	for (auto &f : files) {
		f.original = fixture::encode(fixture::make(f.version, 4096, f.records,
							   f.version == 1 ? 0 : fixture::FLAG_DUPS_SORTED));
		support::write_file(dir.file(f.name), f.original);
		args.push_back(dir.file(f.name));
	}
	auto command = support::tool_command({args});
	command.argv[0] = command.program;
	command.argv.insert(command.argv.begin(),
			    {"valgrind", "--leak-check=full", "--show-leak-kinds=all",
			     "--errors-for-leak-kinds=all", "--error-exitcode=99"});
	command.program = valgrind;
	auto r = support::run(command);

	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_NE(r.err.find("ERROR SUMMARY: 0 errors"), std::string::npos) << r.err;
	for (const auto &f : files)
		EXPECT_EQ(support::check_upgraded(dir.file(f.name), f.records,
						  fixture::FLAG_DUPS_SORTED), "");
}

} // namespace
