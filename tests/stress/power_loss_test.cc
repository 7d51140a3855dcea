// Real upgrades under the power-loss simulator (power_loss.h): at every call
// boundary, every state a power loss could leave must keep each file whole,
// old or new, with its attributes.  The shipped library must pass; the
// simulator's broken variants (the same calls seen in a wrong order) must
// each fail, or the simulator proves nothing.
//
//   VESK_POWER_LOSS_SEED=S     replays a run; the seed is printed by every run
//   VESK_POWER_LOSS_STATES=N   states sampled where a boundary has many (64)
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>

#include "files.h"
#include "mount.h"
#include "power_loss.h"
#include "scratch.h"
#include "tool.h"
#include "vesk.h"

namespace {

using power_loss::Variant;

std::uint64_t setting(const char *name, std::uint64_t fallback)
{
	const char *text = std::getenv(name);
	return text != nullptr && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

std::uint64_t seed()
{
	static const std::uint64_t chosen = [] {
		std::uint64_t s = setting("VESK_POWER_LOSS_SEED", std::random_device{}());
		std::cout << "power-loss seed " << s << " (replay with VESK_POWER_LOSS_SEED=" << s
			  << ")\n";
		return s;
	}();
	return chosen;
}

struct File {
	const char *name;
	std::uint32_t version, page_size, flags;
	std::size_t records, dup_every;
	bool corrupt = false; // its record count is wrong: the upgrade fails
};

struct Scenario {
	const char *name;
	std::vector<File> files;
	bool sorted = false; // -s
	const char *fs = ""; // a file system of its own: "xfs" clones
	bool no_exchange = false; // the swap is the rename with a link
};

void PrintTo(const Scenario &r, std::ostream *os) { *os << r.name; }

constexpr std::uint32_t SORTED = fixture::FLAG_DUPS_SORTED;

const Scenario runs[] = {
	// About 2.5 MiB: the rewrite fills its buffer, and writes, three times.
	{"format1", {{"db", 1, 4096, 0, 60000, 0}}},
	{"format1_sorted", {{"db", 1, 1024, 0, 1500, 3}}, true},
	{"format2_copied", {{"db", 2, 4096, SORTED, 2000, 4}}},
	{"format2_sorted", {{"db", 2, 2048, 0, 1500, 0}}, true},
	{"format2_cloned", {{"db", 2, 4096, 0, 2000, 0}}, false, "xfs"},
	{"format3", {{"db", 3, 4096, 0, 500, 0}}},
	{"format1_renamed_with_a_link", {{"db", 1, 1024, 0, 1500, 0}}, false, "", true},
	{"three_files_the_third_fails",
	 {{"a", 1, 512, 0, 300, 0}, {"b", 2, 1024, 0, 300, 0}, {"c", 1, 512, 0, 300, 0, true}}},
};

// Runs the upgrade as the tool does, file after file, under sim; returns the
// codes.
std::vector<int> upgrade(const std::string &home, const Scenario &run, power_loss::Simulator &sim)
{
	std::vector<int> codes;
	vesk_env *env;
	EXPECT_EQ(vesk_env_create(&env, 0), 0);
	if (vesk_env_open(env, home.c_str(), VESK_ENV_JOIN | VESK_HOME_FROM_ENV, 0) != 0) {
		EXPECT_EQ(vesk_env_open(env, home.c_str(),
					VESK_ENV_PRIVATE | VESK_PAGE_BUFFER | VESK_HOME_FROM_ENV |
						VESK_CREATE,
					0),
			  0);
	}
	for (const File &f : run.files) {
		vesk_db *db;
		EXPECT_EQ(vesk_create(&db, env, 0), 0);
		int code = vesk_db_upgrade(db, f.name, run.sorted ? VESK_UPGRADE_SORTED_DUPS : 0);
		sim.returned(f.name, code);
		EXPECT_EQ(vesk_db_close(db, 0), 0);
		codes.push_back(code);
		if (code != 0)
			break;
	}
	EXPECT_EQ(vesk_env_close(env, 0), 0);
	return codes;
}

struct Outcome {
	std::vector<std::string> violations;
	long states = 0;
	std::vector<int> codes;
};

// Lays out the run's files with attributes the new files must keep, and
// upgrades them under the simulator.
Outcome simulate(const Scenario &run, Variant variant, std::string &skip)
{
	std::unique_ptr<support::Mount> fs;
	support::Scratch scratch("vesk-power-loss");
	std::string dir = scratch.path();
	if (*run.fs) {
		fs = std::make_unique<support::Mount>(
			support::Image{run.fs, 300, {"-q", "-m", "reflink=1"}});
		if (!(skip = fs->unavailable()).empty())
			return {};
		dir = fs->path();
	}
	std::vector<power_loss::Target> targets;
	for (const File &f : run.files) {
		const auto recs = fixture::records(f.records, f.dup_every, 24);
		auto image = fixture::encode(fixture::make(f.version, f.page_size, recs, f.flags));
		if (f.corrupt)
			fixture::poke64(image, 16, recs.size() + 1);
		const std::string path = dir + "/" + f.name;
		support::write_file(path, image);
		// Not the new file's own: owner and group where the test may give
		// them, mode and an attribute anywhere.
		if (::geteuid() == 0) {
			EXPECT_EQ(::chown(path.c_str(), support::USER_A, support::GROUP_B), 0);
		}
		EXPECT_EQ(::chmod(path.c_str(), 0644), 0);
		EXPECT_EQ(::setxattr(path.c_str(), "user.origin", "archive", 7, 0), 0);
		const std::uint32_t flags =
			f.version == 1 ? (run.sorted ? SORTED : 0) : f.flags;
		targets.push_back({f.name, [recs, flags](const power_loss::Bytes &bytes) {
					   fixture::Db db;
					   if (std::string why = fixture::decode(bytes, db); !why.empty())
						   return why;
					   if (db.version != 3 || db.flags != flags ||
					       fixture::flatten(db) != recs)
						   return std::string("not the upgrade of the original");
					   return std::string();
				   }});
	}
	power_loss::Simulator sim(dir, std::move(targets), variant, seed(),
				  int(setting("VESK_POWER_LOSS_STATES", 64)));
	if (run.no_exchange)
		sim.refuse_exchange();
	Outcome o;
	o.codes = upgrade(dir, run, sim);
	o.violations = sim.violations();
	o.states = sim.states_checked();
	std::cout << run.name << ": " << sim.boundaries() << " calls, " << o.states
		  << " states checked\n";
	return o;
}

class ShippedLibrary : public testing::TestWithParam<Scenario> {};

TEST_P(ShippedLibrary, KeepsEveryFileWholeAtEveryMoment)
{
	const Scenario &run = GetParam();
	std::string skip;
	const Outcome o = simulate(run, Variant::shipped, skip);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	for (std::size_t i = 0; i < run.files.size(); i++) {
		ASSERT_LT(i, o.codes.size());
		EXPECT_EQ(o.codes[i], run.files[i].corrupt ? VESK_CORRUPT : 0) << run.files[i].name;
	}
	EXPECT_GT(o.states, 0);
	for (const auto &v : o.violations)
		ADD_FAILURE() << v;
}

INSTANTIATE_TEST_SUITE_P(Runs, ShippedLibrary, testing::ValuesIn(runs),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

struct Broken {
	const char *name;
	Variant variant;
};

const Broken broken[] = {
	{"no_fsync_of_the_new_file", Variant::no_file_fsync},
	{"owner_and_mode_after_the_fsync", Variant::attributes_after_fsync},
	{"no_flush_of_the_directory", Variant::no_directory_fsync},
	{"rename_before_the_fsync", Variant::rename_before_fsync},
};

class BrokenOrder : public testing::TestWithParam<std::tuple<Scenario, Broken>> {};

TEST_P(BrokenOrder, IsCaught)
{
	const auto &[run, b] = GetParam();
	std::string skip;
	const Outcome o = simulate(run, b.variant, skip);
	if (!skip.empty())
		GTEST_SKIP() << skip;
	EXPECT_FALSE(o.violations.empty()) << "a power loss could break nothing";
}

INSTANTIATE_TEST_SUITE_P(Variants, BrokenOrder,
			 testing::Combine(testing::Values(runs[0], runs[2], runs[4]),
					  testing::ValuesIn(broken)),
			 [](const auto &param_info) {
				 return std::string(std::get<0>(param_info.param).name) + "_" +
					std::get<1>(param_info.param).name;
			 });

} // namespace
