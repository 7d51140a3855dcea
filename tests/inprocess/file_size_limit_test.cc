// A file size limit (RLIMIT_FSIZE) below what the new file needs: the
// upgrade fails with EFBIG before anything is written, on a file system
// that clones as on one that copies, and the check says so beforehand; at
// the limit exactly, both go through.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>

#include "files.h"
#include "inprocess.h"
#include "mount.h"
#include "scratch.h"

namespace {

using vesk::Call;

// While it lives, this process may write files up to bytes; the signal
// that the kernel sends past that is ignored, as the call's EFBIG says it.
class FileSizeLimit {
public:
	explicit FileSizeLimit(rlim_t bytes)
	{
		EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
		struct rlimit limit = old_;
		limit.rlim_cur = bytes;
		EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
		old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
	}
	~FileSizeLimit()
	{
		::setrlimit(RLIMIT_FSIZE, &old_);
		::signal(SIGXFSZ, old_signal_);
	}
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	struct rlimit old_;
	sighandler_t old_signal_;
};

struct Limit {
	const char *name;
	std::uint32_t version;
	bool clones;	      // on a file system that shares the data pages
	long below;	      // the limit is the file's size less this
};

void PrintTo(const Limit &l, std::ostream *os) { *os << l.name; }

const Limit limits[] = {
	{"format1_below", 1, false, 4096},
	{"format2_below", 2, false, 4096},
	{"format2_at", 2, false, 0},
	{"format2_cloned_at", 2, true, 0},
};

class FileSizeLimits : public testing::TestWithParam<Limit> {};

TEST_P(FileSizeLimits, AreKeptByTheUpgradeAndForeseenByTheCheck)
{
	const Limit &l = GetParam();
	std::unique_ptr<support::Mount> disk;
	std::unique_ptr<support::Scratch> scratch;
	std::string dir;
	if (l.clones) {
		disk = std::make_unique<support::Mount>(
			support::Image{"xfs", 300, {"-q", "-m", "reflink=1"}});
		if (!disk->unavailable().empty())
			GTEST_SKIP() << disk->unavailable();
		dir = disk->path();
	} else {
		scratch = std::make_unique<support::Scratch>();
		dir = scratch->path();
	}
	const std::string path = dir + "/db";
	// Pages of 4096 bytes filled so that the rewrite of format 1 needs no
	// more of them.
	const auto recs = fixture::records(20000, 0, 40);
	const auto image = support::write_db(path, fixture::make(l.version, 4096, recs));
	ASSERT_GT(image.size(), 1u << 20);
	support::Session s(dir);
	int check, upgrade, writes = 0;
	std::string check_report, upgrade_report;
	{
		FileSizeLimit limit(static_cast<rlim_t>(image.size() - static_cast<std::size_t>(l.below)));
		check = s.check(path, VESK_CHECK_UPGRADE);
		check_report = s.report(check);
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			writes += args.call == Call::pwrite || args.call == Call::copy_range;
			return 0;
		};
		upgrade = s.upgrade(path);
		upgrade_report = s.report(upgrade);
	}
	if (l.below == 0) {
		EXPECT_EQ(check, 0) << check_report;
		EXPECT_EQ(upgrade, 0) << upgrade_report;
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	} else {
		EXPECT_EQ(check, EFBIG) << check_report;
		EXPECT_TRUE(std::regex_search(
			check_report, std::regex("\\(reserving " + std::to_string(image.size()) +
						 " bytes for the new file, past the file size "
						 "limit of [0-9]+\\)\n$")))
			<< check_report;
		EXPECT_EQ(upgrade, EFBIG) << upgrade_report;
		EXPECT_EQ(writes, 0) << "data was written before the refusal";
		EXPECT_EQ(support::read_file(path), image);
	}
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimits, testing::ValuesIn(limits),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
