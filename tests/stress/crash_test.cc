// The tool killed with SIGKILL at random moments of a long upgrade: each
// time the file must be wholly old or wholly new, with at most one temporary
// file beside it.  And two tools upgrading the same files at once must leave
// every file whole.
//
//   VESK_CRASH_ROUNDS=N   kills per file (default 60)
//   VESK_CRASH_SEED=S     replays a run; the seed is printed by every run
#include <gtest/gtest.h>

#include <regex>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <ostream>
#include <random>
#include <thread>

#include "files.h"
#include "mount.h"
#include "scratch.h"
#include "tool.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t setting(const char *name, std::uint64_t fallback)
{
	const char *text = std::getenv(name);
	return text != nullptr && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t seed()
{
	static const std::uint64_t s = setting("VESK_CRASH_SEED", std::random_device{}());
	return s;
}

std::string replay()
{
	return "replay with VESK_CRASH_SEED=" + std::to_string(seed()) +
	       " VESK_CRASH_ROUNDS=" + std::to_string(setting("VESK_CRASH_ROUNDS", 60));
}

struct Large {
	const char *name;
	std::uint32_t version;
	std::size_t records, value_len;
	// On NTFS through ntfs-3g, which cannot exchange but links: the swap is
	// the rename with the original's second name.
	bool ntfs = false;
};

// Names the case in gtest's output.
void PrintTo(const Large &c, std::ostream *os)
{
	*os << c.name;
}

// About 36 MiB each: an upgrade takes long enough to be hit in every phase.
const Large large_files[] = {
	{"format1", 1, 300000, 100},
	{"format2", 2, 300000, 100},
	// A third of the size: ntfs-3g is slower.
	{"format1_on_ntfs", 1, 100000, 100, true},
};

class Crash : public ::testing::TestWithParam<Large> {};

TEST_P(Crash, KilledAnywhereLeavesTheFileWhole)
{
	const Large &l = GetParam();
	const std::uint64_t rounds = setting("VESK_CRASH_ROUNDS", 60);
	std::cout << "seed " << seed() << ", " << rounds << " rounds\n";
	SCOPED_TRACE(replay());

	support::Scratch scratch("vesk-crash");
	std::unique_ptr<support::Mount> ntfs;
	if (l.ntfs) {
		ntfs = std::make_unique<support::Mount>(support::Ntfs3g{160});
		if (!ntfs->unavailable().empty())
			GTEST_SKIP() << ntfs->unavailable();
	}
	const std::string home = l.ntfs ? ntfs->path() : scratch.path();
	const std::string file = home + "/big.vdb";
	const auto records = fixture::records(l.records, 0, l.value_len, 11);
	const auto original = fixture::encode(fixture::make(l.version, 4096, records));
	const auto command = support::tool_command({{file}});

	// Whole runs first, to know how long an upgrade takes here.  The
	// longest of a few counts: under a loaded machine one run alone can be
	// quick enough that later kills all fall before the rename.
	Clock::duration duration{};
	for (int i = 0; i < 3; i++) {
		support::write_file(file, original);
		auto start = Clock::now();
		auto whole = support::run(command);
		duration = std::max(duration, Clock::now() - start);
		ASSERT_EQ(whole.exit_code, 0) << support::describe(whole);
		ASSERT_EQ(support::check_upgraded(file, records, 0), "");
	}
	std::cout << "an upgrade takes up to "
		  << std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()
		  << " ms\n";

	std::mt19937_64 random(seed() ^ l.version);
	// Well past the end too, so that kills after the rename are met.
	std::uniform_int_distribution<std::int64_t> moment(
		0, std::chrono::duration_cast<std::chrono::microseconds>(duration).count() * 2);
	int old_left = 0, new_left = 0, temporary_left = 0, second_name_left = 0;
	bool intact = false; // the file holds the original
	for (std::uint64_t round = 0; round < rounds; round++) {
		if (!intact)
			support::write_file(file, original);
		auto delay = std::chrono::microseconds(moment(random));
		SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
			     std::to_string(delay.count()) + " us");

		support::Process p(command);
		std::this_thread::sleep_until(Clock::now() + delay);
		::kill(p.pid(), SIGKILL); // it may have ended already
		auto r = p.wait();
		if (r.term_signal == 0)
			ASSERT_EQ(r.exit_code, 0) << support::describe(r);
		else
			ASSERT_EQ(r.term_signal, SIGKILL) << support::describe(r);

		auto temporaries = support::temporaries(home, "big.vdb");
		ASSERT_LE(temporaries.size(), 1u);
		if (!temporaries.empty()) {
			temporary_left++;
			std::remove((home + "/" + temporaries[0]).c_str());
		}
		// The original's second name, where the swap is a rename.
		auto old_names = support::entries(home);
		std::erase_if(old_names, [](const std::string &name) {
			return !name.starts_with(".big.vdb.vesk-old.");
		});
		ASSERT_LE(old_names.size(), 1u);
		if (!old_names.empty()) {
			second_name_left++;
			std::remove((home + "/" + old_names[0]).c_str());
		}
		ASSERT_EQ(support::entries(home), std::vector<std::string>{"big.vdb"});

		intact = support::read_file(file) == original;
		if (intact) {
			old_left++;
		} else {
			ASSERT_EQ(support::check_upgraded(file, records, 0), "")
				<< "the file is neither the original nor whole in format 3";
			new_left++;
		}
	}
	std::cout << old_left << " rounds left the original, " << new_left
		  << " the upgraded file, " << temporary_left << " a temporary file, "
		  << second_name_left << " the original's second name\n";
	// Enough rounds must have hit the upgrade both midway and after its end,
	// or the kills were not spread over it.
	if (rounds >= 40) {
		EXPECT_GT(temporary_left, 0) << "no kill fell inside the upgrade";
		EXPECT_GT(new_left, 0) << "no kill fell after the rename";
	}
}

INSTANTIATE_TEST_SUITE_P(, Crash, ::testing::ValuesIn(large_files),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Two tools on the same files at once, with locking on: a loser may stop
// with "in use", but every file ends whole, and a later run finishes the job.
TEST(Concurrent, TwoToolsOnTheSameFilesLeaveEveryFileWhole)
{
	SCOPED_TRACE(replay());
	support::Scratch dir("vesk-concurrent");
	struct File {
		std::string name;
		std::vector<fixture::Record> records;
		std::vector<std::uint8_t> original;
	};
	std::vector<File> files;
	for (std::uint32_t i = 0; i < 8; i++) {
		File f{"db" + std::to_string(i) + ".vdb",
		       fixture::records(4000 + 3000 * i, 0, 100, 20 + i), {}};
		f.original = fixture::encode(fixture::make(1 + i % 2, 4096, f.records));
		files.push_back(std::move(f));
	}
	std::vector<std::string> forward, backward;
	for (const auto &f : files)
		forward.push_back(dir.file(f.name));
	backward.assign(forward.rbegin(), forward.rend());

	std::mt19937_64 random(seed());
	const std::uint64_t rounds = std::max<std::uint64_t>(setting("VESK_CRASH_ROUNDS", 60) / 4, 1);
	int lost_races = 0;
	for (std::uint64_t round = 0; round < rounds; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		for (const auto &f : files)
			support::write_file(dir.file(f.name), f.original);
		// The same order makes them meet on every file; the opposite
		// order makes them cross.
		bool same = random() % 2 == 0;
		support::Process a(support::tool_command({forward}));
		support::Process b(support::tool_command({same ? forward : backward}));
		for (auto r : {a.wait(), b.wait()}) {
			if (r.exit_code == 0 && r.err.empty())
				continue;
			ASSERT_EQ(r.exit_code, 1) << support::describe(r);
			bool in_use = false;
			// The other run is named where it still holds the lock, and by
			// its name where it is still there to be asked.
			for (const auto &name : forward)
				in_use |= std::regex_match(
					r.err, std::regex(support::quoted_for_regex(
								  "vesk_upgrade: VESK->upgrade: " + name +
								  ": database file is in use by another process") +
							  "( \\(locked by process [0-9]+( \\(vesk_upgrade\\))?\\))?\n"));
			ASSERT_TRUE(in_use) << support::describe(r);
			lost_races++;
		}
		// Alone now, a run must find nothing in its way.
		auto rest = support::run(support::tool_command({forward}));
		ASSERT_EQ(rest.exit_code, 0) << support::describe(rest);
		for (const auto &f : files)
			ASSERT_EQ(support::check_upgraded(dir.file(f.name), f.records, 0), "");
		ASSERT_EQ(dir.entries().size(), files.size())
			<< "something was left beside the files";
	}
	std::cout << lost_races << " runs lost a race for a lock in " << rounds << " rounds\n";
}

} // namespace
