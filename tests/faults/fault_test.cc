// Every I/O call of an upgrade failed in turn: the tool runs against the
// fault-injecting build of the library, which fails the k-th call, for k = 1,
// 2, ... until a run no longer reaches the fault.  Whatever call fails, the
// file is never lost: the run fails cleanly with the original untouched, or
// (for the few calls whose failure cannot hurt) succeeds with a whole file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <ostream>
#include <sstream>

#include "harness.h"

namespace {

struct Case {
	const char *name;
	std::uint32_t version;
	bool sorted; // -s
	std::size_t records, dup_every, value_len;
	std::uint32_t page_size;
};

// Names the case in gtest's output.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

const Case cases[] = {
	{"format1", 1, false, 300, 0, 16, 4096},
	{"format1_sorted", 1, true, 300, 4, 16, 1024},
	{"format2", 2, false, 500, 0, 16, 2048},
	{"format3", 3, false, 200, 0, 16, 4096},
	// About 4.5 MiB: the upgrade fills its 1 MiB buffer several times.
	{"format1_several_fills", 1, false, 40000, 0, 100, 4096},
};

struct Call {
	std::string kind, target, result;
	bool injected = false;
};

std::vector<Call> read_trace(const std::string &path)
{
	std::vector<Call> calls;
	std::ifstream in(path);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream fields(line);
		std::string n, injected;
		Call c;
		std::getline(fields, n, '\t');
		std::getline(fields, c.kind, '\t');
		std::getline(fields, c.target, '\t');
		std::getline(fields, c.result, '\t');
		std::getline(fields, injected, '\t');
		c.injected = injected == "injected";
		if (std::stoul(n) != calls.size() + 1)
			throw std::runtime_error(path + ": calls out of order at " + line);
		calls.push_back(c);
	}
	return calls;
}

// Where in a run a call falls, read from a run without faults.
struct Phases {
	std::size_t join_end = 0;   // calls 1..join_end: the first open attempt
	std::size_t first_file = 0; // the first call of the file's upgrade
	std::size_t rename = 0;     // the rename over the original (0: none)
};

Phases phases(const std::vector<Call> &trace)
{
	Phases p;
	for (std::size_t i = 0; i < trace.size(); i++) {
		std::size_t n = i + 1;
		// The upgrade begins by walking the file's name, from an open of
		// its first directory; the environment opens nothing once its
		// join has failed.
		if (p.first_file == 0 && p.join_end != 0 && trace[i].kind == "open")
			p.first_file = n;
		// Joining fails for want of an environment file; the tool then
		// opens a private environment.
		if (p.first_file == 0 && p.join_end == 0 && trace[i].result[0] == '-')
			p.join_end = n;
		if (trace[i].kind == "rename")
			p.rename = n;
	}
	return p;
}

enum class Expect { success, open_failure, clean_failure, failure_after_rename };

class FaultRun : public ::testing::Test {
protected:
	void prepare(const Case &c)
	{
		case_ = c;
		records_ = fixture::records(c.records, c.dup_every, c.value_len, 7);
		original_ = fixture::encode(fixture::make(c.version, c.page_size, records_));
		file_ = db_dir_.file("data.vdb");
		trace_ = work_dir_.file("trace");
		flags_ = c.sorted ? fixture::FLAG_DUPS_SORTED : 0;
	}

	// Puts the original back and runs the tool on it with the fault given.
	support::Result run(const std::string &fault)
	{
		fixture::write_file(file_, original_);
		struct stat st;
		if (::stat(file_.c_str(), &st) == 0)
			original_mtime_ = st.st_mtim;
		std::remove(trace_.c_str());
		std::vector<std::string> args;
		if (case_.sorted)
			args.push_back("-s");
		args.push_back(file_);
		std::vector<std::string> env = {"VESK_FAULT_TRACE=" + trace_};
		if (!fault.empty())
			env.push_back("VESK_FAULT=" + fault);
		auto command = harness::tool_command(args, harness::faulty_library_dir(), env);
		command.cwd = work_dir_.path();
		return support::run(command);
	}

	::testing::AssertionResult upgraded() const
	{
		if (case_.version == 3) {
			if (harness::contents(file_) != original_)
				return ::testing::AssertionFailure() << "a format 3 file was changed";
			struct stat st;
			if (::stat(file_.c_str(), &st) != 0 ||
			    st.st_mtim.tv_sec != original_mtime_.tv_sec ||
			    st.st_mtim.tv_nsec != original_mtime_.tv_nsec)
				return ::testing::AssertionFailure() << "a format 3 file was rewritten";
			return ::testing::AssertionSuccess();
		}
		std::string why = harness::check_upgraded(file_, records_, flags_);
		if (!why.empty())
			return ::testing::AssertionFailure() << why;
		return ::testing::AssertionSuccess();
	}

	::testing::AssertionResult only_the_file_left() const
	{
		auto names = db_dir_.entries();
		if (names != std::vector<std::string>{"data.vdb"}) {
			auto failure = ::testing::AssertionFailure() << "the directory holds:";
			for (const auto &n : names)
				failure << ' ' << n;
			return failure;
		}
		return ::testing::AssertionSuccess();
	}

	void check(const support::Result &r, Expect expect, int error) const
	{
		switch (expect) {
		case Expect::success:
			EXPECT_EQ(r.term_signal, 0);
			EXPECT_EQ(r.exit_code, 0) << support::describe(r);
			EXPECT_EQ(r.err, "");
			EXPECT_TRUE(upgraded());
			break;
		case Expect::open_failure:
			EXPECT_EQ(r.exit_code, 1) << support::describe(r);
			EXPECT_EQ(r.err, std::string("vesk_upgrade: open: ") +
						 std::strerror(error) + "\n");
			EXPECT_TRUE(harness::contents(file_) == original_) << "the original changed";
			break;
		case Expect::clean_failure:
			EXPECT_EQ(r.exit_code, 1) << support::describe(r);
			EXPECT_EQ(r.err, harness::upgrade_report(file_, error));
			EXPECT_TRUE(harness::contents(file_) == original_) << "the original changed";
			break;
		case Expect::failure_after_rename:
			// The file is whole in format 3, but the rename may not
			// survive a crash: that is still worth a failure.
			EXPECT_EQ(r.exit_code, 1) << support::describe(r);
			EXPECT_EQ(r.err, harness::upgrade_report(file_, error));
			EXPECT_TRUE(upgraded());
			break;
		}
		EXPECT_TRUE(only_the_file_left());
	}

	Case case_ = {};
	std::vector<fixture::Record> records_;
	std::vector<std::uint8_t> original_;
	support::Scratch db_dir_{"vesk-faults-db"}, work_dir_{"vesk-faults"};
	std::string file_, trace_;
	std::uint32_t flags_ = 0;
	struct timespec original_mtime_ = {};
};

// What a failure of call n, of the given kind, must lead to.
Expect expected(const Phases &p, std::size_t n, const Call &call, int error)
{
	if (error == EINTR)
		return Expect::success; // retried
	if (n <= p.join_end)
		return Expect::success; // the private environment is tried next
	if (n < p.first_file)
		return Expect::open_failure;
	if (call.kind == "close")
		return Expect::success; // the descriptor is gone either way; fsync came first
	if (call.kind == "writeback" || call.kind == "advise")
		return Expect::success; // hints: the fsync after them still decides
	if (p.rename != 0 && n > p.rename)
		return Expect::failure_after_rename;
	return Expect::clean_failure;
}

class Faults : public FaultRun, public ::testing::WithParamInterface<std::tuple<Case, int>> {
protected:
	void SetUp() override { prepare(std::get<0>(GetParam())); }
};

TEST_P(Faults, EveryCallFailedInTurn)
{
	const int error = std::get<1>(GetParam());

	auto clean = run("");
	ASSERT_EQ(clean.exit_code, 0) << support::describe(clean);
	ASSERT_TRUE(upgraded());
	auto trace = read_trace(trace_);
	Phases p = phases(trace);
	ASSERT_GT(p.first_file, 0u) << "no call of the upgrade";
	ASSERT_NE(std::find_if(trace.begin() + p.first_file, trace.end(),
			       [&](const Call &c) { return c.target == file_; }),
		  trace.end()) << "no call names the file";
	if (case_.version != 3) {
		ASSERT_GT(p.rename, 0u) << "no rename";
	}

	const std::string name = strerrorname_np(error);
	std::size_t k = 1;
	for (;; k++) {
		ASSERT_LT(k, trace.size() + 10) << "the fault is still reached past every call";
		auto r = run(std::to_string(k) + ":" + name);
		auto calls = read_trace(trace_);
		if (calls.size() < k || !calls[k - 1].injected) {
			SCOPED_TRACE("no fault reached at k = " + std::to_string(k));
			check(r, Expect::success, 0);
			break;
		}
		const Call &call = calls[k - 1];
		SCOPED_TRACE("call " + std::to_string(k) + " (" + call.kind + " " + call.target +
			     ") failed with " + name);
		check(r, expected(p, k, call, error), error);
		if (::testing::Test::HasFailure())
			break; // the first broken call says it all
	}
	// A retried call is counted again, so EINTR runs one call longer.
	EXPECT_GE(k, trace.size() + 1);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Case, int>> &info)
{
	return std::string(std::get<0>(info.param).name) + "_" +
	       strerrorname_np(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(, Faults,
			 ::testing::Combine(::testing::ValuesIn(cases),
					    ::testing::Values(EIO, ENOSPC, EINTR)),
			 case_name);

// A process that may not give the new file the original's owner or group
// (a user upgrading a file of another group, say) fails: the file is never
// handed to someone else.
TEST_F(FaultRun, OwnerThatMayNotBeSetFailsTheUpgrade)
{
	for (const Case &c : {cases[0], cases[2]}) {
		SCOPED_TRACE(c.name);
		prepare(c);
		auto r = run("1:EPERM:fchown");
		auto calls = read_trace(trace_);
		ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call &call) {
			return call.kind == "fchown" && call.injected;
		})) << "fchown was never called";
		check(r, Expect::clean_failure, EPERM);
	}
}

// The write-back and read-ahead hints change no result: their failure is
// no failure of the upgrade.
TEST_F(FaultRun, FailedHintsChangeNothing)
{
	// Past 16 MiB, where the rewrite starts the write-back of what it wrote.
	const Case large = {"format1_large", 1, false, 170000, 0, 100, 4096};
	for (const char *fault : {"1:EIO:writeback", "1:EIO:advise", "1:ENOSPC:writeback"}) {
		SCOPED_TRACE(fault);
		prepare(large);
		auto r = run(fault);
		auto calls = read_trace(trace_);
		ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
					[](const Call &call) { return call.injected; }))
			<< "the hint was never given";
		check(r, Expect::success, 0);
	}
}

// Once the rename is done the file is whole in format 3; a failed flush of
// the directory still fails the run, since the new name may not survive a
// crash, and nothing is left beside the file.
TEST_F(FaultRun, FailedFlushOfTheDirectoryAfterTheRenameIsReported)
{
	for (const Case &c : {cases[0], cases[2]}) {
		SCOPED_TRACE(c.name);
		prepare(c);
		ASSERT_EQ(run("").exit_code, 0);
		auto clean = read_trace(trace_);
		Phases p = phases(clean);
		std::size_t fsyncs = 0, dir_fsync = 0;
		for (std::size_t i = 0; i < clean.size(); i++)
			if (clean[i].kind == "fsync") {
				fsyncs++;
				if (i + 1 > p.rename && clean[i].target == db_dir_.path())
					dir_fsync = fsyncs;
			}
		ASSERT_GT(dir_fsync, 0u) << "the directory is not flushed after the rename";
		check(run(std::to_string(dir_fsync) + ":EIO:fsync"), Expect::failure_after_rename,
		      EIO);
	}
}

} // namespace
