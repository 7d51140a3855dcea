// The built tool under libfiu's fiu-run, which fails and shortens the
// system's I/O calls at random (posix/io/*: reads and writes, short ones
// too, flushes, closes, truncations): over many seeded runs on several
// files, every file stays wholly old or becomes wholly new, the run
// succeeds only where all are new, and a temporary file is left only where
// the report names it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

const char *fiu_run = "/usr/bin/fiu-run";
const char *fiu_preload = "/usr/lib/fiu/fiu_run_preload.so";

// An ELF file's class, byte order and machine (bytes 4, 5, 18 and 19),
// empty where there is none to read.
std::string elf_kind(const char *path)
{
	std::ifstream in(path, std::ios::binary);
	char head[20];
	if (!in.read(head, sizeof head))
		return "";
	return {head[4], head[5], head[18], head[19]};
}

struct File {
	const char *name;
	std::uint32_t version, page_size;
	std::vector<fixture::Record> records;
	std::vector<std::uint8_t> original = {};
};

TEST(RandomFaults, LeaveEveryFileOldOrNewAndNothingUnnamed)
{
#ifdef VESK_SANITIZED
	GTEST_SKIP() << "a sanitizer build must come first in the process, before fiu's preload";
#endif
	if (::access(fiu_run, X_OK) != 0)
		GTEST_SKIP() << fiu_run << " is not installed (Debian's fiu-utils)";
	// fiu-utils is of one architecture a machine; the loader ignores a
	// preload of another (a cross build's tests on the build machine), and
	// no call would fail.
	if (elf_kind(fiu_preload) != elf_kind("/proc/self/exe"))
		GTEST_SKIP() << fiu_preload << " is not built for this build's architecture";
	File files[] = {
		{"a.vesk", 1, 4096, fixture::records(3000, 4, 40, 1)},
		{"b.vesk", 2, 1024, fixture::records(400, 0, 16, 2)},
		{"c.vesk", 1, 512, fixture::records(200, 3, 20, 3)},
	};
	for (File &f : files)
		f.original = fixture::encode(fixture::make(f.version, f.page_size, f.records,
							   f.version == 1 ? 0 : fixture::FLAG_DUPS_SORTED));
	int failed_runs = 0, left = 0;
	const int runs = 300;
	for (int seed = 1; seed <= runs; seed++) {
		SCOPED_TRACE("FIU_PRNG_SEED=" + std::to_string(seed));
		support::Scratch dir("vesk-random-faults");
		std::vector<std::string> args = {"-h", dir.path()};
		for (const File &f : files) {
			support::write_file(dir.file(f.name), f.original);
			args.push_back(f.name);
		}
		support::Command c = support::tool_command({args, dir.path(), {"FIU_PRNG_SEED=" + std::to_string(seed)}});
		c.argv.erase(c.argv.begin());
		c.argv.insert(c.argv.begin(), {"fiu-run", "-x", "-f", "", "-c",
					       "enable_random name=posix/io/*,probability=0.05",
					       c.program});
		c.program = fiu_run;
		const support::Result r = support::run(c);
		ASSERT_EQ(r.term_signal, 0) << support::describe(r);

		bool all_new = true;
		for (const File &f : files) {
			const auto now = support::read_file(dir.file(f.name));
			if (now == f.original) {
				all_new = false;
				continue;
			}
			EXPECT_EQ(support::check_upgraded(dir.file(f.name), f.records,
							  f.version == 1 ? 0 : fixture::FLAG_DUPS_SORTED),
				  "")
				<< "neither old nor new";
		}
		// A failed flush of the directory fails the run once the swap is
		// done: new files with status 1 are no fault.
		if (r.exit_code == 0) {
			EXPECT_TRUE(all_new);
		}
		failed_runs += r.exit_code != 0;
		for (const File &f : files)
			for (const std::string &name : support::temporaries(dir.path(), f.name)) {
				left++;
				EXPECT_NE(r.err.find(name), std::string::npos)
					<< name << " is left without a word: " << support::describe(r);
			}
		if (HasFailure())
			break;
	}
	std::cout << failed_runs << " of " << runs << " runs failed, " << left
		  << " temporary files were left and named\n";
	// The faults must have bitten, and not every time.
	EXPECT_GT(failed_runs, runs / 10);
	EXPECT_LT(failed_runs, runs);
}

} // namespace
