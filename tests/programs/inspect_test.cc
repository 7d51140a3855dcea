// vesk_inspect, run as its users run it: its verdict is what vesk_upgrade
// would do with each file, its full check every rule of the format, its
// lines plain or JSON, and its exit status a script's answer to "is
// anything left to upgrade?".
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "fd.h"
#include "files.h"
#include "held.h"
#include "json.h"
#include "scratch.h"
#include "tool.h"
#include "vesk.h"

namespace {

using support::Scratch;
using Bytes = std::vector<std::uint8_t>;

constexpr int CURRENT = 0, NEEDS_UPGRADE = 1, TROUBLE = 2;

support::Result inspect(const Scratch &dir, const std::vector<std::string> &args)
{
	return support::run(support::inspect_command(args, dir.path()));
}

Bytes image(std::uint32_t version, std::vector<fixture::Record> recs, std::uint32_t flags = 0)
{
	return fixture::encode(fixture::make(version, 512, recs, flags));
}

Bytes damaged(std::uint32_t version, std::size_t offset)
{
	auto b = image(version, fixture::records(60));
	b[offset] ^= 0x40;
	return b;
}

const std::vector<fixture::Record> unsorted_dups = {{"a", "2"}, {"a", "1"}, {"b", "1"}};

// The verdict without -c, and the full check's, for each kind of file.
// Without -c, "" for the error means the upgrade goes through (the file's
// line is printed); with -c, the duplicates word as well.
struct VerdictCase {
	const char *name;
	Bytes (*bytes)();
	const char *error;      // without -c
	const char *full_error; // with -c
	const char *full_dups = nullptr;
	const char *detail = nullptr, *full_detail = nullptr; // what the library adds
};

void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

constexpr const char *CORRUPT = "database file is corrupt";

constexpr const char *ENTRY_TOO_LONG = "page 1 at byte 520: entry 1 is longer than a page of its size may hold";
constexpr const char *NOT_VESK = "the file does not begin with \"VESK\"";

const VerdictCase verdict_cases[] = {
	{"format1_sound", [] { return image(1, fixture::records(60, 3)); }, "", "", "sorted"},
	{"format1_unsorted_duplicates", [] { return image(1, unsorted_dups); }, "", "", "unsorted"},
	{"format1_damaged_page", [] { return damaged(1, 512 + 8 + 1); }, CORRUPT, CORRUPT, nullptr,
	 ENTRY_TOO_LONG, ENTRY_TOO_LONG},
	// The upgrade copies format 2's data pages unread, and reads nothing of
	// format 3's: only the full check finds the damage.
	{"format2_damaged_page", [] { return damaged(2, 512 + 30); }, "", CORRUPT, nullptr, nullptr,
	 "page 1 at byte 520: its checksum is wrong"},
	{"format3_damaged_page", [] { return damaged(3, 1024 + 20); }, "", CORRUPT, nullptr, nullptr,
	 "page 2 at byte 1032: its checksum is wrong"},
	{"format3_flagged_sorted_but_not",
	 [] { return image(3, unsorted_dups, fixture::FLAG_DUPS_SORTED); }, "",
	 "duplicate records are not in sorted order", nullptr, nullptr,
	 "page 1 at byte 530: entry 2's value sorts before that of the duplicate before it"},
	{"format2_unknown_flags",
	 [] {
		 auto b = image(2, fixture::records(3));
		 fixture::poke32(b, 24, 0x6);
		 fixture::seal(b);
		 return b;
	 },
	 CORRUPT, CORRUPT, nullptr, "meta page: unknown flags 0x4", "meta page: unknown flags 0x4"},
	{"not_a_database", [] { return Bytes{'n', 'o', 'p', 'e'}; }, "not a vesk database file",
	 "not a vesk database file", nullptr, NOT_VESK, NOT_VESK},
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

// What vesk_inspect says of the file is what vesk_upgrade then does with a
// copy of it.
TEST_P(Verdict, IsWhatTheUpgradeDoes)
{
	const VerdictCase &c = GetParam();
	Scratch dir, copy;
	support::write_file(dir.file("db"), c.bytes());
	support::write_file(copy.file("db"), c.bytes());

	auto r = inspect(dir, {"db"});
	auto u = support::run_tool({{"-h", copy.path(), "db"}, copy.path()});
	if (*c.error) {
		EXPECT_EQ(r.exit_code, TROUBLE) << support::describe(r);
		EXPECT_EQ(r.out, "");
		const std::string reason = std::string(c.error) + " (" + c.detail + ")";
		EXPECT_EQ(r.err, "vesk_inspect: db: " + reason + "\n");
		EXPECT_EQ(u.err, support::upgrade_report("db", reason));
	} else {
		EXPECT_NE(r.exit_code, TROUBLE) << support::describe(r);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(u.exit_code, 0) << support::describe(u);
		const bool current = r.out.ends_with(", current\n");
		EXPECT_EQ(r.exit_code, current ? CURRENT : NEEDS_UPGRADE);
		EXPECT_TRUE(current || r.out.ends_with(", needs upgrade\n")) << r.out;
	}

	r = inspect(dir, {"-c", "db"});
	if (*c.full_error) {
		EXPECT_EQ(r.exit_code, TROUBLE) << support::describe(r);
		EXPECT_EQ(r.err, std::string("vesk_inspect: db: ") + c.full_error + " (" +
					 c.full_detail + ")\n");
	} else {
		EXPECT_EQ(r.err, "");
		EXPECT_NE(r.out.find(std::string(", duplicates ") + c.full_dups + ", "),
			  std::string::npos)
			<< r.out;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Verdict, testing::ValuesIn(verdict_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// -s is accepted exactly where the full check says the duplicates are
// sorted, and it says so; -s itself checks as vesk_upgrade -s would.
TEST(FullCheck, SaysWhetherTheSortedFlagWouldBeAccepted)
{
	for (const auto &recs : {fixture::records(400, 4, 12), unsorted_dups}) {
		Scratch dir;
		support::write_file(dir.file("db"), image(1, recs));
		const auto r = inspect(dir, {"-c", "db"});
		const bool sorted = r.out.ends_with("duplicates sorted, needs upgrade; -s would be accepted\n");
		EXPECT_TRUE(sorted ||
			    r.out.ends_with("duplicates unsorted, needs upgrade; -s would be refused\n"))
			<< r.out;
		const auto s = inspect(dir, {"-s", "db"});
		const auto u = support::run_tool({{"-s", "-h", dir.path(), "db"}, dir.path()});
		EXPECT_EQ(u.exit_code, sorted ? 0 : 1) << support::describe(u);
		EXPECT_EQ(s.exit_code, sorted ? NEEDS_UPGRADE : TROUBLE) << support::describe(s);
		if (!sorted) {
			ASSERT_TRUE(s.err.starts_with("vesk_inspect: ")) << support::describe(s);
			EXPECT_EQ("vesk_upgrade: VESK->upgrade: " + s.err.substr(std::strlen("vesk_inspect: ")),
				  u.err);
		}
	}
}

TEST(Lines, OneLinePerFileInOrder)
{
	Scratch dir;
	support::write_db(dir.file("one"), fixture::make(1, 512, {}));
	support::write_db(dir.file("two"),
			  fixture::make(2, 4096, fixture::records(300, 3), fixture::FLAG_DUPS_SORTED));
	support::write_db(dir.file("three"), fixture::make(3, 65536, fixture::records(1)));
	const auto two_pages = std::to_string(support::read_file(dir.file("two")).size() / 4096);
	const auto r = inspect(dir, {"one", "two", "three"});
	EXPECT_EQ(r.out,
		  "one: format 1, page size 512, 1 pages, 0 records, duplicates unknown, needs upgrade\n"
		  "two: format 2, page size 4096, " + two_pages +
			  " pages, 300 records, duplicates sorted, needs upgrade\n"
		  "three: format 3, page size 65536, 2 pages, 1 records, duplicates unsorted, current\n");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_code, NEEDS_UPGRADE);
}

// Lines and error lines keep the files' order in one pipe.
TEST(Lines, AndErrorsKeepTheFilesOrderInOnePipe)
{
	Scratch dir;
	for (const char *name : {"a", "c", "e"})
		support::write_db(dir.file(name), fixture::make(3, 512, fixture::records(5)));
	auto c = support::inspect_command({"a", "b", "c", "d", "e"}, dir.path());
	c.stderr_to_stdout = true;
	const auto r = support::run(c);
	const std::string missing = std::strerror(ENOENT);
	const std::string line = ": format 3, page size 512, 2 pages, 5 records, duplicates "
				 "unsorted, current\n";
	EXPECT_EQ(r.out, "a" + line + "vesk_inspect: b: " + missing + " (opening ./b)\nc" + line +
				 "vesk_inspect: d: " + missing + " (opening ./d)\ne" + line);
	EXPECT_EQ(r.exit_code, TROUBLE);
}

// What a script asks: 0 when nothing is left to upgrade, 1 when something
// is and nothing is wrong, 2 when anything is wrong; -q says it with the
// status alone.
struct StatusCase {
	const char *name;
	std::vector<std::pair<std::string, Bytes (*)()>> files;
	std::vector<std::string> options;
	int status;
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

Bytes current() { return image(3, fixture::records(20)); }
Bytes old() { return image(1, fixture::records(20)); }
Bytes corrupt() { return damaged(1, 512 + 8 + 1); }
Bytes damaged_v3() { return damaged(3, 1024 + 20); }

const StatusCase status_cases[] = {
	{"all_current", {{"a", current}, {"b", current}}, {}, CURRENT},
	{"one_needs_the_upgrade", {{"a", current}, {"b", old}}, {}, NEEDS_UPGRADE},
	{"one_damaged", {{"a", old}, {"b", corrupt}, {"c", current}}, {}, TROUBLE},
	{"damage_only_the_full_check_sees", {{"a", current}, {"b", damaged_v3}}, {}, CURRENT},
	{"damage_the_full_check_sees", {{"a", current}, {"b", damaged_v3}}, {"-c"}, TROUBLE},
	{"quiet_current", {{"a", current}}, {"-q"}, CURRENT},
	{"quiet_old", {{"a", old}}, {"-q"}, NEEDS_UPGRADE},
	{"quiet_damaged", {{"a", corrupt}}, {"-q"}, TROUBLE},
};

class Status : public testing::TestWithParam<StatusCase> {};

TEST_P(Status, AnswersTheScript)
{
	const StatusCase &c = GetParam();
	Scratch dir;
	std::vector<std::string> args = c.options;
	for (const auto &[name, bytes] : c.files) {
		support::write_file(dir.file(name), bytes());
		args.push_back(name);
	}
	const auto r = inspect(dir, args);
	EXPECT_EQ(r.exit_code, c.status) << support::describe(r);
	if (std::find(c.options.begin(), c.options.end(), "-q") != c.options.end()) {
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Status, testing::ValuesIn(status_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// A name cannot forge a line, of the verdicts or of the errors.
TEST(Lines, NameWithALineBreakIsOneLine)
{
	Scratch dir;
	const std::string forged = "evil.vesk: format 3, page size 512, 2 pages, 1 records, "
				   "duplicates sorted, current\nx";
	const std::string printed = "evil.vesk: format 3, page size 512, 2 pages, 1 records, "
				    "duplicates sorted, current\\nx";
	support::write_file(dir.file(forged), corrupt());
	auto r = inspect(dir, {forged});
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "vesk_inspect: " + printed + ": database file is corrupt (" +
				 ENTRY_TOO_LONG + ")\n");
	support::write_db(dir.file(forged), fixture::make(1, 512, fixture::records(3)));
	r = inspect(dir, {forged});
	EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
	EXPECT_TRUE(r.out.starts_with(printed + ": format 1,")) << r.out;
}

TEST(Json, OneObjectPerFileErrorsIncluded)
{
	Scratch dir;
	support::write_db(dir.file("f1.vesk"), fixture::make(1, 4096, fixture::records(400, 4)));
	support::write_file(dir.file("x.vesk"), corrupt());
	support::write_db(dir.file("f3.vesk"),
			  fixture::make(3, 512, fixture::records(3), fixture::FLAG_DUPS_SORTED));
	const auto pages = std::to_string(support::read_file(dir.file("f1.vesk")).size() / 4096);
	const std::string f1 = "{\"file\": \"f1.vesk\", \"format\": 1, \"page_size\": 4096, "
			       "\"pages\": " + pages + ", \"records\": 400, \"duplicates\": ";
	const std::string rest = "\"x.vesk\", \"format\": 1, \"page_size\": 512, \"pages\": 5, "
				 "\"records\": 60, \"duplicates\": \"unknown\", \"needs_upgrade\": true, "
				 "\"error\": \"database file is corrupt\", \"code\": \"VESK_CORRUPT\", "
				 "\"detail\": \"page 1 at byte 520: entry 1 is longer than a page of its "
				 "size may hold\"}\n"
				 "{\"file\": \"f3.vesk\", \"format\": 3, \"page_size\": 512, "
				 "\"pages\": 2, \"records\": 3, \"duplicates\": \"sorted\", "
				 "\"needs_upgrade\": false}\n";

	auto r = inspect(dir, {"-j", "f1.vesk", "x.vesk", "f3.vesk"});
	EXPECT_EQ(r.out, f1 + "\"unknown\", \"needs_upgrade\": true}\n{\"file\": " + rest);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.exit_code, TROUBLE);
	r = inspect(dir, {"-cj", "f1.vesk", "x.vesk", "f3.vesk"});
	EXPECT_EQ(r.out, f1 + "\"sorted\", \"needs_upgrade\": true}\n{\"file\": " + rest);
}

// Whatever bytes a name holds, each line is one that strict parsers take,
// and a name that is not UTF-8 comes with its bytes: the file's, a
// leftover's beside it, and in the detail of a refusal, U+FFFD alone.
TEST(Json, EveryLineIsStrictJsonWhateverBytesNamesHold)
{
	for (const support::OddName &n : support::odd_names()) {
		Scratch dir;
		support::write_db(dir.file(n.bytes), fixture::make(3, 512, {}));
		const std::string left = "." + n.bytes + ".vesk-changed.Chng01";
		support::write_file(dir.file(left), Bytes{'d', 'a', 't', 'a'});
		const std::string missing = "no " + n.bytes;
		const auto r = inspect(dir, {"-j", n.bytes, missing});
		const std::string json = n.json.substr(1, n.json.size() - 2); // unquoted
		const auto bytes = [&](const char *key, const std::string &hex) {
			return n.hex.empty() ? "" : ", \"" + std::string(key) + "_bytes\": \"" + hex + "\"";
		};
		EXPECT_EQ(r.out,
			  "{\"file\": " + n.json + bytes("file", n.hex) +
				  ", \"format\": 3, \"page_size\": 512, \"pages\": 1, \"records\": 0, "
				  "\"duplicates\": \"unsorted\", \"needs_upgrade\": false, \"leftovers\": "
				  "[{\"name\": \"." + json + ".vesk-changed.Chng01\"" +
				  bytes("name", "2e" + n.hex + "2e7665736b2d6368616e6765642e43686e673031") +
				  ", \"size\": 4, \"kind\": \"changed\"}]}\n"
				  "{\"file\": \"no " + json + "\"" + bytes("file", "6e6f20" + n.hex) +
				  ", \"error\": \"No such file or directory\", \"code\": \"ENOENT\", "
				  "\"detail\": \"opening ./no " + json + "\"}\n")
			<< n.what;
		EXPECT_EQ(support::strict_json_problems(r.out), "") << n.what;
	}
}

// The names are taken as vesk_upgrade takes them: against -h, else
// $VESK_HOME, else the current directory; never against the current
// directory where the upgrade would take another.
TEST(Names, AreTakenAgainstTheHomeAsTheUpgradeTakesThem)
{
	Scratch cwd, home, other;
	support::write_db(cwd.file("x.vesk"), fixture::make(3, 512, {}));
	support::write_db(home.file("x.vesk"), fixture::make(1, 512, fixture::records(7)));
	support::write_db(other.file("x.vesk"), fixture::make(2, 512, fixture::records(9)));
	struct Case {
		std::vector<std::string> args, env;
		const char *records;
	} cases[] = {
		{{"x.vesk"}, {}, ", 0 records,"},
		{{"x.vesk"}, {"VESK_HOME=" + home.path()}, ", 7 records,"},
		{{"-h", other.path(), "x.vesk"}, {"VESK_HOME=" + home.path()}, ", 9 records,"},
	};
	for (const Case &c : cases) {
		auto command = support::inspect_command(c.args, cwd.path());
		command.env = c.env;
		const auto r = support::run(command);
		EXPECT_NE(r.out.find(c.records), std::string::npos) << support::describe(r);
	}
}

// -u answers "would the upgrade work, for me, now?": the lock, and the
// right to make the new file and give it what the original has, besides
// what the file holds.
TEST(UpgradeCheck, SaysWhetherTheUpgradeWouldSucceed)
{
	Scratch dir;
	support::write_file(dir.file("new"), current());
	support::write_file(dir.file("old"), old());
	support::write_file(dir.file("locked"), old());
	const support::Fd holder(::open(dir.file("locked").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

	auto r = inspect(dir, {"-u", "new", "old"});
	EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << support::describe(r);
	EXPECT_EQ(r.out, "new: format 3, page size 512, 3 pages, 20 records, duplicates unsorted, "
			 "current\n"
			 "old: format 1, page size 512, 3 pages, 20 records, duplicates unknown, "
			 "would be upgraded\n");
	r = inspect(dir, {"-u", "locked"});
	EXPECT_EQ(r.exit_code, TROUBLE);
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(r.err.starts_with("vesk_inspect: locked: database file is in use by another "
				      "process (locked by process " + std::to_string(::getpid())))
		<< r.err;
	// Without a lock, as vesk_upgrade -N would.
	r = inspect(dir, {"-uN", "locked"});
	EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << support::describe(r);
	// Without -u, nothing but the bytes is asked.
	r = inspect(dir, {"locked"});
	EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << support::describe(r);
}

// For a caller who may not write the file's directory, -u says what the
// upgrade would say, and the upgrade then says it.
TEST(UpgradeCheck, AnswersForTheCallerAsTheUpgradeDoes)
{
	const support::User caller{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(caller); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	const std::string dir = top.file("roots");
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	support::write_file(dir + "/db", old());
	ASSERT_EQ(::chown((dir + "/db").c_str(), caller.uid, caller.gid), 0);

	const auto r = support::run(support::inspect_command({"-u", "-h", dir, "db"}, dir, caller));
	support::ToolRun run{{"-h", dir, "db"}, dir};
	run.user = caller;
	const auto u = support::run_tool(run);
	EXPECT_EQ(r.exit_code, TROUBLE) << support::describe(r);
	const std::string report = "db: Permission denied (creating the new file in " + dir + ")\n";
	EXPECT_EQ(r.err, "vesk_inspect: " + report);
	EXPECT_EQ(u.err, "vesk_upgrade: VESK->upgrade: " + report);
}

// Root checks a user's folder, and the user, who may move anything in it,
// moves the probe away the instant it is made, or before it is removed:
// the check says so and fails, and what it leaves of root's is the probe
// its report names, given nothing once it was found moved.
TEST(UpgradeCheck, SaysWhereTheFoldersOwnerMovedItsProbeAway)
{
	const support::User owner{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(owner); !why.empty())
		GTEST_SKIP() << why;
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	const struct {
		const char *what;
		support::HoldAt at;
		const char *and_;
	} cases[] = {
		// The file's lock, let go, then the probe's.
		{"as it is made", {"flock", SYS_flock, 3}, ""},
		{"before it is removed", {"fchmod", SYS_fchmod}, "and "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string why_again;
		bool done = false;
		for (int attempt = 0; attempt < 5 && !done; attempt++) {
			Scratch top;
			ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
			const std::string dir = top.file("home");
			ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
			ASSERT_EQ(::chown(dir.c_str(), owner.uid, owner.gid), 0);
			support::write_file(dir + "/db", old());
			ASSERT_EQ(::chown((dir + "/db").c_str(), owner.uid, owner.gid), 0);

			support::Held check(support::inspect_command({"-u", "db"}, dir), c.at);
			ASSERT_TRUE(check.reached()) << support::describe(check.wait());
			std::string probe;
			for (const std::string &name : support::entries(dir))
				if (name.starts_with(".db.vesk-check."))
					probe = name;
			ASSERT_FALSE(probe.empty()) << testing::PrintToString(support::entries(dir));
			support::Command move;
			move.program = "/bin/mv";
			move.argv = {"mv", dir + "/" + probe, dir + "/away"};
			move.user = owner;
			const auto moved = support::run(move);
			ASSERT_EQ(moved.exit_code, 0) << support::describe(moved);
			const bool in_time = check.holding();
			const auto r = check.wait();
			if (!in_time) {
				why_again = "the probe was moved after the check was let go";
				continue;
			}
			done = true;
			EXPECT_EQ(r.exit_code, TROUBLE) << support::describe(r);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, "vesk_inspect: db: " + std::string(std::strerror(EEXIST)) + " (" +
						 c.and_ + "the probe " + probe +
						 " is not ours any more: its name no longer holds the file made there)\n");
			EXPECT_EQ(support::entries(dir), (std::vector<std::string>{"away", "db"}));
			EXPECT_EQ(support::read_file(dir + "/db"), old());
			struct stat away{};
			ASSERT_EQ(::stat((dir + "/away").c_str(), &away), 0);
			EXPECT_EQ(away.st_size, 0);
			if (*c.and_ == 0) {
				EXPECT_EQ(away.st_uid, 0u);
				EXPECT_EQ(away.st_mode & 07777, 0600u);
			}
		}
		EXPECT_TRUE(done) << "in 5 tries: " << why_again;
	}
}

// The folder's owner swaps the name for a link to a FIFO only root may open,
// in the instant after the check, as vesk_inspect looks for why there would
// be no lease: root never opens what the link leads to, as strace's record
// of its opens shows.
TEST(UpgradeCheck, ANameSwappedAfterTheCheckIsNotOpenedThroughALink)
{
	const support::User owner{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(owner); !why.empty())
		GTEST_SKIP() << why;
	if (std::string why = support::Held::unavailable(); !why.empty())
		GTEST_SKIP() << why;
	Scratch top;
	ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
	const std::string dir = top.file("home"), secret = top.file("secret");
	ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
	ASSERT_EQ(::chown(dir.c_str(), owner.uid, owner.gid), 0);
	ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
	const std::string fifo = secret + "/fifo", full = dir + "/db";
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	support::write_file(full, old());
	ASSERT_EQ(::chown(full.c_str(), owner.uid, owner.gid), 0);

	const auto command = support::inspect_command({"-u", full});
	support::HoldAt at = support::first_call(command, {"openat", SYS_openat}, [&](const std::string &line) {
		return line.starts_with("openat(") && line.find("\"" + full + "\"") != std::string::npos;
	});
	ASSERT_GT(at.nth, 0) << "no open of " << full << " by its path";
	at.record = top.file("record");
	support::Held check(command, at);
	ASSERT_TRUE(check.reached()) << support::describe(check.wait());
	std::string why;
	EXPECT_EQ(support::as_user(owner, [&] {
			  if (::rename(full.c_str(), (dir + "/moved").c_str()) != 0 ||
			      ::symlink(fifo.c_str(), full.c_str()) != 0)
				  return errno;
			  return 0;
		  }, why),
		  0) << why;
	EXPECT_TRUE(check.holding()) << "the owner was too slow";
	const auto r = check.wait();
	EXPECT_EQ(r.term_signal, 0) << support::describe(r);
	const auto opens = support::recorded_calls(at.record, [&](const std::string &line) {
		return line.starts_with("open") && line.find("O_PATH") == std::string::npos &&
		       line.find("= ") != std::string::npos &&
		       line.substr(line.rfind("= ")).find("<" + fifo) != std::string::npos;
	});
	EXPECT_EQ(opens, std::vector<std::string>{});
}

// The check writes nothing: the original keeps its bytes, inode and every
// time, and nothing is left beside it, whether the upgrade would work or
// not.
TEST(UpgradeCheck, ChangesNothing)
{
	for (bool sound : {true, false}) {
		Scratch dir;
		const auto bytes = sound ? old() : corrupt();
		support::write_file(dir.file("db"), bytes);
		// Old times, which a read would move the access time from.
		const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
		ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("db").c_str(), times, 0), 0);
		struct stat before, after;
		ASSERT_EQ(::stat(dir.file("db").c_str(), &before), 0);
		const auto r = inspect(dir, {"-u", "-c", "db"});
		EXPECT_EQ(r.exit_code, sound ? NEEDS_UPGRADE : TROUBLE) << support::describe(r);
		ASSERT_EQ(::stat(dir.file("db").c_str(), &after), 0);
		EXPECT_EQ(support::read_file(dir.file("db")), bytes);
		EXPECT_EQ(after.st_ino, before.st_ino);
		for (auto [a, b] : {std::pair{after.st_atim, before.st_atim},
				    {after.st_mtim, before.st_mtim}, {after.st_ctim, before.st_ctim}})
			EXPECT_TRUE(a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec);
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// A script tells one refusal from another by its code, and reads the
// library's detail.
TEST(Json, ErrorsCarryTheirCodeAndDetail)
{
	Scratch dir;
	support::write_file(dir.file("bad"), Bytes{'n', 'o', 'p', 'e'});
	const auto r = inspect(dir, {"-j", "bad", "missing"});
	EXPECT_EQ(r.out, "{\"file\": \"bad\", \"error\": \"not a vesk database file\", \"code\": "
			 "\"VESK_NOT_DATABASE\", \"detail\": \"the file does not begin with "
			 "\\\"VESK\\\"\"}\n"
			 "{\"file\": \"missing\", \"error\": \"No such file or directory\", "
			 "\"code\": \"ENOENT\", \"detail\": \"opening ./missing\"}\n");
	EXPECT_EQ(r.err, "");
}

// The detail is the library's own text, escaped as JSON escapes it: a line
// break in a name is the JSON escape of a line break and a backslash is one
// backslash, where the report would have written a backslash and an n, or
// two backslashes.
TEST(Json, DetailIsTheLibrarysTextEscapedOnlyAsJson)
{
	Scratch dir;
	const auto r = inspect(dir, {"-j", "a\nb", "c\\n"});
	EXPECT_EQ(r.out, "{\"file\": \"a\\u000ab\", \"error\": \"No such file or directory\", "
			 "\"code\": \"ENOENT\", \"detail\": \"opening ./a\\u000ab\"}\n"
			 "{\"file\": \"c\\\\n\", \"error\": \"No such file or directory\", "
			 "\"code\": \"ENOENT\", \"detail\": \"opening ./c\\\\n\"}\n");
}

// What runs that died left beside a file is named after the file's line,
// in words and in JSON; a changed original, or a leftover that cannot be
// told, needs a person and makes the status 2, the others leave the file's.
TEST(Leftovers, AreNamedAfterTheFileAndSomeNeedAPerson)
{
	struct Case {
		const char *name;
		Bytes bytes;
		const char *line, *kind;
		int status;
	} cases[] = {
		{".db.vesk-upgrade.Part01", old(), "incomplete new file, 1536 bytes; the next upgrade "
		 "removes it", "partial", NEEDS_UPGRADE},
		{".db.vesk-changed.Chng02", Bytes{'d', 'a', 't', 'a'}, "changed original, 4 bytes; "
		 "holds a writer's data found nowhere else; not removed", "changed", TROUBLE},
		{".db.vesk-upgrade.Unkn03", Bytes(700, 0x5a), "leftover of unknown kind, 700 bytes; "
		 "cannot be told; kept", "unknown", TROUBLE},
	};
	for (const Case &c : cases) {
		Scratch dir;
		support::write_file(dir.file("db"), old());
		support::write_file(dir.file(c.name), c.bytes);
		auto r = inspect(dir, {"db"});
		EXPECT_EQ(r.out, "db: format 1, page size 512, 3 pages, 20 records, duplicates unknown, "
				 "needs upgrade\n"
				 "db: leftover " + std::string(c.name) + ": " + c.line + "\n");
		EXPECT_EQ(r.exit_code, c.status) << c.name;
		r = inspect(dir, {"-j", "db"});
		EXPECT_TRUE(r.out.ends_with(", \"leftovers\": [{\"name\": \"" + std::string(c.name) +
					    "\", \"size\": " + std::to_string(c.bytes.size()) +
					    ", \"kind\": \"" + c.kind + "\"}]}\n"))
			<< r.out;
		r = inspect(dir, {"-q", "db"});
		EXPECT_EQ(r.exit_code, c.status) << c.name;
		EXPECT_EQ(r.out + r.err, "");
	}
}

// Names of the library's own that another user (neither the caller nor the
// file's owner) planted beside a file, in a folder anyone may write: listed
// as that user's, never promised removed, never read, and changing no
// status, whether the file's owner runs it or root.
TEST(Leftovers, ThatAnotherUserPlantedAreThatUsersAndChangeNoStatus)
{
	const support::User owner{support::USER_A, support::GROUP_A, {}};
	if (std::string why = support::cannot_run_as(owner); !why.empty())
		GTEST_SKIP() << why;
	for (const support::PlantCase &c : support::plant_cases(owner)) {
		Scratch top;
		const auto planted = support::plant_beside_db(top.path(), old(), owner, c.planter);
		const std::string shop = top.file("shop");
		std::string lines, json;
		for (const support::Planted &p : planted) {
			lines += "db: leftover " + p.name + ": " + p.line + "\n";
			json += (json.empty() ? "" : ", ") + p.json;
		}
		const auto run = [&](const std::vector<std::string> &args) {
			std::vector<std::string> all = {"-h", shop};
			all.insert(all.end(), args.begin(), args.end());
			return support::run(support::inspect_command(all, shop, c.caller));
		};
		auto r = run({"db"});
		EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << c.who << ": " << support::describe(r);
		EXPECT_EQ(r.out, "db: format 1, page size 512, 3 pages, 20 records, duplicates unknown, "
				 "needs upgrade\n" + lines)
			<< c.who;
		r = run({"-j", "db"});
		EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << c.who << ": " << support::describe(r);
		EXPECT_TRUE(r.out.ends_with(", \"leftovers\": [" + json + "]}\n")) << c.who << ": " << r.out;
		EXPECT_EQ(support::strict_json_problems(r.out), "") << c.who;
		r = run({"-u", "-q", "db"});
		EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << c.who << ": " << support::describe(r);
	}
}

TEST(Usage, HelpAndVersionAreAnswers)
{
	Scratch dir;
	auto r = inspect(dir, {"--help"});
	EXPECT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_TRUE(r.out.starts_with("usage: vesk_inspect [-cjNqsuV] [-h home] vesk_file ...\n"));
	for (const char *option : {"-c ", "-h home", "-j ", "-N ", "-q ", "-s ", "-u ", "--version"})
		EXPECT_NE(r.out.find(option), std::string::npos) << option;
	EXPECT_EQ(r.err, "");
	for (const char *option : {"--version", "-V"}) {
		r = inspect(dir, {option});
		EXPECT_EQ(r.exit_code, 0) << option;
		EXPECT_EQ(r.out, "vesk_inspect (" VESK_VERSION_STRING ")\n") << option;
	}
}

TEST(Usage, IsRefusedWithStatus2)
{
	Scratch dir;
	for (const auto &args : {std::vector<std::string>{}, {"-h", "db"}, {"-q"}}) {
		const auto r = inspect(dir, args);
		EXPECT_EQ(r.exit_code, TROUBLE) << support::describe(r);
		EXPECT_TRUE(r.err.ends_with("usage: vesk_inspect [-cjNqsuV] [-h home] vesk_file ...\n"))
			<< r.err;
		EXPECT_EQ(r.out, "");
	}
}

TEST(Output, ThatCannotBeWrittenIsTrouble)
{
	Scratch dir;
	support::write_file(dir.file("db"), current());
	auto c = support::inspect_command({"db"}, dir.path());
	c.stdout_to_dev_full = true;
	const auto r = support::run(c);
	EXPECT_EQ(r.exit_code, TROUBLE);
	EXPECT_EQ(r.err, std::string("vesk_inspect: standard output: ") + std::strerror(ENOSPC) +
				 "\n");
}

// Reading only: a file locked by another holder is still read, and nothing
// in the directory changes, times included.
TEST(ReadOnly, WritesNothingAndTakesNoLock)
{
	Scratch dir;
	support::write_db(dir.file("db"), fixture::make(1, 512, fixture::records(50)));
	support::set_mtime(dir.file("db"), 1000000000);
	const auto before = support::snapshot(dir.file("db"));
	support::Fd fd(::open(dir.file("db").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
	for (const char *option : {"-q", "-c"}) {
		const auto r = inspect(dir, {option, "db"});
		EXPECT_EQ(r.exit_code, NEEDS_UPGRADE) << r.err;
	}
	EXPECT_EQ(support::snapshot(dir.file("db")), before);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

} // namespace
