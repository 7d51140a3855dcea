// The shipped tool against the fault-injecting build of the library, which
// fails the k-th call (VESK_FAULT).  Every call of a library path is failed
// in turn in process; here only what the tool adds: the two attempts to open
// the environment, each call of which is failed in turn, and the reports of
// a failed upgrade, which name the file and the system's reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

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

class FaultRun : public ::testing::Test {
protected:
	FaultRun()
	{
		original_ = fixture::encode(fixture::make(1, 4096, records_));
	}

	// Puts the original back and runs the tool on it with the fault given
	// ("" for none), tracing every call.
	support::Result run(const std::string &fault)
	{
		support::write_file(file_, original_);
		std::remove(trace_.c_str());
		std::vector<std::string> env = {"VESK_FAULT_TRACE=" + trace_};
		if (!fault.empty())
			env.push_back("VESK_FAULT=" + fault);
		return support::run_tool({{file_}, work_dir_.path(), env, support::Library::faulty});
	}

	std::vector<Call> trace() const { return read_trace(trace_); }

	::testing::AssertionResult only_the_file_left() const
	{
		auto names = db_dir_.entries();
		if (names == std::vector<std::string>{"data.vdb"})
			return ::testing::AssertionSuccess();
		auto failure = ::testing::AssertionFailure() << "the directory holds:";
		for (const auto &n : names)
			failure << ' ' << n;
		return failure;
	}

	void expect_upgraded(const support::Result &r) const
	{
		EXPECT_EQ(r.exit_code, 0) << support::describe(r);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(support::check_upgraded(file_, records_, 0), "");
	}

	void expect_untouched() const
	{
		EXPECT_TRUE(support::read_file(file_) == original_) << "the original changed";
	}

	const std::vector<fixture::Record> records_ = fixture::records(300, 0, 16, 7);
	std::vector<std::uint8_t> original_;
	support::Scratch db_dir_{"vesk-faults-db"}, work_dir_{"vesk-faults"};
	const std::string file_ = db_dir_.file("data.vdb"), trace_ = work_dir_.file("trace");
};

// The tool's first open joins the environment in the home, the current
// directory here, which has none: that attempt's calls end in its failure,
// and a failure of any of them is not reported either, since the second
// attempt follows.  A failure of the second attempt's calls is reported as
// the open's, and no file is touched.  EINTR anywhere is retried.
class EnvironmentOpen : public FaultRun, public ::testing::WithParamInterface<int> {};

TEST_P(EnvironmentOpen, EveryCallFailedInTurn)
{
	const int error = GetParam();
	ASSERT_EQ(run("").exit_code, 0);
	const auto clean = trace();
	std::size_t join_end = 0, first_upgrade_call = 0;
	for (std::size_t i = 0; i < clean.size() && first_upgrade_call == 0; i++) {
		if (join_end == 0 && clean[i].result[0] == '-')
			join_end = i + 1;
		// The upgrade begins by walking the file's name, from an open of
		// its first directory; the environment opens nothing once its
		// join has failed.
		else if (join_end != 0 && clean[i].kind == "open")
			first_upgrade_call = i + 1;
	}
	ASSERT_GT(join_end, 0u) << "the join did not fail";
	ASSERT_GT(first_upgrade_call, join_end + 1) << "the second open made no call";

	const std::string name = strerrorname_np(error);
	for (std::size_t k = 1; k < first_upgrade_call; k++) {
		SCOPED_TRACE("call " + std::to_string(k) + " (" + clean[k - 1].kind + " " +
			     clean[k - 1].target + ") failed with " + name);
		auto r = run(std::to_string(k) + ":" + name);
		ASSERT_TRUE(trace()[k - 1].injected);
		if (error == EINTR || k <= join_end) {
			expect_upgraded(r);
		} else {
			EXPECT_EQ(r.exit_code, 1) << support::describe(r);
			// The second attempt names its home: the run's current
			// directory here.
			EXPECT_EQ(r.err, std::string("vesk_upgrade: open: ") + std::strerror(error) +
						 " (home .)\n");
			expect_untouched();
		}
		EXPECT_TRUE(only_the_file_left());
		if (HasFailure())
			break;
	}
}

INSTANTIATE_TEST_SUITE_P(, EnvironmentOpen, ::testing::Values(EIO, EINTR),
			 [](const auto &param_info) { return std::string(strerrorname_np(param_info.param)); });

// A failed upgrade is reported with the file as given and the system's
// reason, and leaves the original as it was.
TEST_F(FaultRun, FailedUpgradeIsReported)
{
	const std::string temporary = support::temporary_pattern("data.vdb");
	const struct {
		const char *fault;
		int error;
		std::string detail; // a pattern
	} faults[] = {
		{"1:ENOSPC:pwrite", ENOSPC, "writing the new file " + temporary},
		{"1:EIO:fsync", EIO, "flushing the new file " + temporary + " to disk"},
		{"1:EPERM:fchmod", EPERM, "giving the new file the mode 0[0-7]{3}"},
	};
	for (const auto &[fault, error, detail] : faults) {
		SCOPED_TRACE(fault);
		auto r = run(fault);
		const auto calls = trace();
		ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
					[](const Call &c) { return c.injected; }));
		EXPECT_EQ(r.exit_code, 1) << support::describe(r);
		EXPECT_TRUE(support::report_matches(r.err, file_, std::strerror(error), detail))
			<< r.err;
		expect_untouched();
		EXPECT_TRUE(only_the_file_left());
	}
}

// A temporary file that cannot be removed after a failure is left, and the
// report names it: nothing stays beside the original without a word.
TEST_F(FaultRun, TemporaryFileThatCannotBeRemovedIsNamed)
{
	// Its record count is one too many: the rewrite fails once every page
	// is written.
	auto image = fixture::encode(fixture::make(1, 4096, records_));
	fixture::poke64(image, 16, records_.size() + 1);
	original_ = image;
	auto r = run("1:EACCES:unlink");
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	expect_untouched();
	const auto left = support::temporaries(db_dir_.path(), "data.vdb");
	ASSERT_EQ(left.size(), 1u) << "the directory holds " << db_dir_.entries().size() << " files";
	EXPECT_EQ(r.err, support::upgrade_report(
				 file_, "database file is corrupt",
				 "the meta page counts " + std::to_string(records_.size() + 1) +
					 " records, the pages hold " + std::to_string(records_.size()) +
					 ", and " + left[0] + " could not be removed: Permission denied"));
}

// Once the swap is done the file is whole in format 3; a failed flush of
// the directory still fails the run, since the new name may not survive a
// crash, and nothing is left beside the file.
TEST_F(FaultRun, FailedFlushOfTheDirectoryAfterTheSwapIsReported)
{
	ASSERT_EQ(run("").exit_code, 0);
	const auto clean = trace();
	std::size_t fsyncs = 0, dir_fsync = 0;
	bool renamed = false;
	for (const Call &c : clean) {
		renamed |= c.kind == "exchange" || c.kind == "rename";
		if (c.kind == "fsync") {
			fsyncs++;
			if (renamed && c.target == db_dir_.path())
				dir_fsync = fsyncs;
		}
	}
	ASSERT_GT(dir_fsync, 0u) << "the directory is not flushed after the swap";
	auto r = run(std::to_string(dir_fsync) + ":EIO:fsync");
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, support::upgrade_report(file_, std::strerror(EIO),
						 "flushing the directory " + db_dir_.path() +
							 ", after the new file took data.vdb's place"));
	EXPECT_EQ(support::check_upgraded(file_, records_, 0), "");
	EXPECT_TRUE(only_the_file_left());
}

} // namespace
