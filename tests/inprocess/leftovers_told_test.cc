// How a leftover is told by its bytes against the file beside it: a new
// file, an original swapped out, a copy cut short or a probe only where
// they hold the file's own data, and anything else kept as a leftover that
// cannot be told.  Where a leftover cannot be looked at or read, it cannot
// be told either: it is listed as such and kept.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using support::Bytes;
using support::Scratch;
using support::Session;
using vesk::Call;

constexpr std::uint32_t PS = 4096;
constexpr const char *NEW = ".db.vesk-upgrade.L3ft0v";
constexpr const char *PROBE = ".db.vesk-check.Pr0be1";

const std::vector<fixture::Record> &recs()
{
	static const auto r = fixture::records(300, 0, 40);
	return r;
}

Bytes image(std::uint32_t version, std::uint32_t page_size = PS, std::uint32_t flags = 0)
{
	return fixture::encode(fixture::make(version, page_size, recs(), flags));
}

Bytes first(const Bytes &b, std::size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

struct Told {
	const char *name;
	std::uint32_t version; // of the file
	const char *left;      // the leftover's name
	std::function<Bytes()> bytes;
	int kind;
	bool removed; // by the next upgrade
	std::function<Bytes()> file = nullptr; // default: recs() in version's format
};

void PrintTo(const Told &t, std::ostream *os) { *os << t.name; }

const Told told[] = {
	{"nothing_but_zeros", 1, NEW, [] { return Bytes(image(1).size(), 0); },
	 VESK_LEFTOVER_PARTIAL, true},
	{"the_files_bytes_then_zeros", 2, NEW,
	 [] {
		 Bytes b = image(2);
		 std::fill(b.begin() + 3 * PS, b.end(), 0);
		 return b;
	 },
	 VESK_LEFTOVER_PARTIAL, true},
	{"the_files_bytes", 2, NEW, [] { return image(2); }, VESK_LEFTOVER_PARTIAL, true},
	{"new_by_its_records", 1, NEW, [] { return image(3); }, VESK_LEFTOVER_NEW, true},
	{"new_by_its_pages", 2, NEW, [] { return image(3); }, VESK_LEFTOVER_NEW, true},
	{"old_by_its_records", 3, NEW, [] { return image(1); }, VESK_LEFTOVER_OLD, true},
	{"old_by_its_pages", 3, NEW, [] { return image(2); }, VESK_LEFTOVER_OLD, true},
	{"probe_empty", 1, PROBE, [] { return Bytes{}; }, VESK_LEFTOVER_PROBE, true},
	{"probe_of_the_first_page", 1, PROBE, [] { return first(image(1), PS); },
	 VESK_LEFTOVER_PROBE, true},
	{"probe_of_other_bytes", 1, PROBE, [] { return first(image(2), PS); },
	 VESK_LEFTOVER_UNKNOWN, false},
	{"probe_longer_than_the_file", 1, PROBE,
	 [] {
		 Bytes b = image(1);
		 b.resize(b.size() + PS, 0x5a);
		 return b;
	 },
	 VESK_LEFTOVER_UNKNOWN, false},
	{"probe_larger_than_a_page", 1, PROBE, [] { return Bytes(65536 + 512, 0); },
	 VESK_LEFTOVER_UNKNOWN, false},
	// The data pages of a format 3 file of the same records, under a meta
	// page that says something else of them.
	{"new_saying_its_duplicates_are_sorted", 2, NEW,
	 [] { return image(3, PS, fixture::FLAG_DUPS_SORTED); }, VESK_LEFTOVER_UNKNOWN, false},
	{"new_counting_another_record", 2, NEW,
	 [] {
		 fixture::Db db = fixture::make(3, PS, recs());
		 db.record_count = recs().size() + 1;
		 return fixture::encode(db);
	 },
	 VESK_LEFTOVER_UNKNOWN, false},
	{"new_of_another_page_size", 2, NEW, [] { return image(3, 1024); }, VESK_LEFTOVER_UNKNOWN,
	 false},
	// One data page each, of 4096 and of 8192 bytes: no page of the file
	// lies past the leftover's first.
	{"new_of_another_page_size_and_as_many_pages", 2, NEW,
	 [] { return fixture::encode(fixture::make(3, 2 * PS, fixture::records(10))); },
	 VESK_LEFTOVER_UNKNOWN, false,
	 [] { return fixture::encode(fixture::make(2, PS, fixture::records(10))); }},
	{"new_whose_pages_are_no_records", 1, NEW,
	 [] {
		 Bytes b = image(3);
		 fixture::poke32(b, 2 * PS, 9);
		 return b;
	 },
	 VESK_LEFTOVER_UNKNOWN, false},
	{"new_of_other_records", 1, NEW,
	 [] { return fixture::encode(fixture::make(3, PS, fixture::records(300, 0, 40, 7))); },
	 VESK_LEFTOVER_UNKNOWN, false},
	{"longer_file_of_the_same_format", 1, NEW,
	 [] { return fixture::encode(fixture::make(1, PS, fixture::records(400, 0, 40))); },
	 VESK_LEFTOVER_UNKNOWN, false},
};

class Telling : public testing::TestWithParam<Told> {
protected:
	Scratch dir;
	std::string path = dir.file("db");
	Bytes original, left;

	void SetUp() override
	{
		const Told &t = GetParam();
		original = t.file ? t.file() : image(t.version);
		support::write_file(path, original);
		left = t.bytes();
		support::write_file(dir.file(t.left), left);
	}

	// The file holds its records, in format 3.
	void expect_upgraded()
	{
		const Told &t = GetParam();
		if (t.version == 3) {
			EXPECT_EQ(support::read_file(path), original);
		} else {
			fixture::Db db;
			ASSERT_EQ(fixture::decode(original, db), "");
			EXPECT_EQ(support::check_upgraded(path, fixture::flatten(db), 0), "");
		}
	}
};

TEST_P(Telling, IsByWhatItHoldsAndOnlyTheRedundantGo)
{
	const Told &t = GetParam();
	Session s(dir.path());
	EXPECT_EQ(support::leftovers(s.db(), path),
		  (std::vector<support::Left>{{t.left, left.size(), t.kind}}));
	ASSERT_EQ(s.upgrade(path), 0) << s.report(0);
	expect_upgraded();
	if (t.removed) {
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	} else {
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{t.left, "db"}));
		EXPECT_EQ(support::read_file(dir.file(t.left)), left);
	}
}

// Each read the telling makes fails in turn, of the leftover or of the
// file: the leftover cannot be told then, so it is listed as a leftover
// that cannot be told and the next upgrade keeps it, going on with its
// own work.  A file whose meta page cannot be read still has its leftovers
// listed.
class TellingThatCannotRead : public Telling {};

TEST_P(TellingThatCannotRead, KeepsTheLeftover)
{
	const Told &t = GetParam();
	Session s(dir.path());
	int k = 1;
	for (;; k++) {
		ASSERT_LT(k, 100) << "no end to the reads";
		SCOPED_TRACE(testing::Message() << "read " << k << " fails");
		int reads = 0;
		std::vector<support::Left> listed;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				return args.call == Call::pread && ++reads == k ? EIO : 0;
			};
			listed = support::leftovers(s.db(), path);
		}
		ASSERT_EQ(listed.size(), 1u);
		EXPECT_EQ(listed[0].name, t.left);
		if (reads < k) {
			EXPECT_EQ(listed[0].kind, t.kind);
			break;
		}
		if (k > 1) {
			EXPECT_EQ(listed[0].kind, VESK_LEFTOVER_UNKNOWN);
		}
	}
	EXPECT_GT(k, 2);

	// The upgrade: the reads after the file's meta page and before it
	// makes its new file are the telling's.
	for (k = 1;; k++) {
		ASSERT_LT(k, 100) << "no end to the reads";
		SCOPED_TRACE(testing::Message() << "read " << k << " of the telling fails");
		support::write_file(path, original);
		support::write_file(dir.file(t.left), left);
		int reads = 0, code;
		bool made = false;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				made |= args.call == Call::open && (args.flags & O_CREAT) != 0;
				return args.call == Call::pread && !made && ++reads == k + 1 ? EIO : 0;
			};
			code = s.upgrade(path);
		}
		EXPECT_EQ(code, 0) << s.report(code);
		expect_upgraded();
		if (reads <= k) {
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
			break;
		}
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{t.left, "db"}));
		EXPECT_EQ(support::read_file(dir.file(t.left)), left);
	}
	EXPECT_GT(k, 1);
}

INSTANTIATE_TEST_SUITE_P(Leftovers, Telling, testing::ValuesIn(told),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Those that are removed when told: a failed read must keep them.
std::vector<Told> removed()
{
	std::vector<Told> out;
	std::copy_if(std::begin(told), std::end(told), std::back_inserter(out),
		     [](const Told &t) { return t.removed; });
	return out;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, TellingThatCannotRead, testing::ValuesIn(removed()),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A leftover whose name cannot be looked at, or that cannot be opened or
// locked, cannot be told: it is listed as such and kept.  One that another
// file took the place of between the look and the open is told another
// time, as one a live run holds: not listed, and kept.  Where the file
// system has no locks, it is told all the same.
TEST(LeftoverThatCannotBeLookedAt, IsKept)
{
	const std::string name = NEW;
	const auto on_it = [name](const vesk::CallArgs &args) {
		return (args.path != nullptr && args.path == name) ||
		       support::path_of_fd(args.fd).ends_with("/" + name);
	};
	const struct {
		const char *what;
		Call call;
		int error; // 0: the name is taken by another file instead
		int kind;  // -1: not listed
	} cases[] = {
		{"stat", Call::stat, EACCES, VESK_LEFTOVER_UNKNOWN},
		{"open", Call::open, EACCES, VESK_LEFTOVER_UNKNOWN},
		{"fstat", Call::fstat, EIO, VESK_LEFTOVER_UNKNOWN},
		{"flock", Call::flock, EIO, VESK_LEFTOVER_UNKNOWN},
		{"open_after_another_took_the_name", Call::open, 0, -1},
		{"flock_without_locks", Call::flock, EOPNOTSUPP, VESK_LEFTOVER_PARTIAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Scratch dir;
		const std::string path = dir.file("db");
		const Bytes zeros(image(1).size(), 0);
		Session s(dir.path());
		for (const bool upgrade : {false, true}) {
			support::write_file(path, image(1));
			support::write_file(dir.file(name), zeros);
			support::write_file(dir.file("other"), zeros);
			support::TestIo io;
			bool done = false;
			io.hook = [&](const vesk::CallArgs &args) {
				if (done || args.call != c.call || !on_it(args))
					return 0;
				done = true;
				if (c.error == 0) {
					EXPECT_EQ(std::rename(dir.file("other").c_str(), dir.file(name).c_str()), 0);
				}
				return c.error;
			};
			if (!upgrade) {
				const std::uint64_t size = c.call == Call::stat ? 0 : zeros.size();
				std::vector<support::Left> want;
				if (c.kind != -1)
					want.push_back({name, size, c.kind});
				EXPECT_EQ(support::leftovers(s.db(), path), want);
			} else {
				EXPECT_EQ(s.upgrade(path), 0) << s.report(0);
				EXPECT_EQ(support::check_upgraded(path, recs(), 0), "");
			}
			EXPECT_TRUE(done);
			std::remove(dir.file("other").c_str());
		}
		if (c.kind != VESK_LEFTOVER_PARTIAL) {
			EXPECT_EQ(dir.entries(), (std::vector<std::string>{name, "db"}));
			EXPECT_EQ(support::read_file(dir.file(name)), zeros);
		} else {
			EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
		}
	}
}

} // namespace
