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
	bool clones; // on a file system that shares the data pages
	// The limit, from the sizes of the original and of the new file.
	rlim_t (*limit)(std::size_t original, std::size_t upgraded);
	int code; // of the upgrade and the check
	bool grows = false; // a format 1 file whose new file is larger
};

void PrintTo(const Limit &l, std::ostream *os) { *os << l.name; }

rlim_t a_page_below(std::size_t original, std::size_t) { return original - 4096; }
rlim_t at_its_size(std::size_t original, std::size_t) { return original; }
rlim_t a_page_above(std::size_t original, std::size_t) { return original + 4096; }
rlim_t at_the_new_size(std::size_t, std::size_t upgraded) { return upgraded; }

const Limit limits[] = {
	{"format1_below", 1, false, a_page_below, EFBIG},
	{"format2_below", 2, false, a_page_below, EFBIG},
	{"format2_at", 2, false, at_its_size, 0},
	{"format2_cloned_at", 2, true, at_its_size, 0},
	// Where the file system shares the first page, the whole file is still
	// past the limit.
	{"format2_cloned_below", 2, true, a_page_below, EFBIG},
	// The new file of format 1 outgrows the original: a limit between the
	// two is past it, one at the new file's size is not.
	{"format1_grown_past", 1, false, a_page_above, EFBIG, true},
	{"format1_grown_to", 1, false, at_the_new_size, 0, true},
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
	// more of them; or entries of 63 bytes, 8 of which fill a format 1 page
	// of 512 bytes and 7 a format 3 one, so that it needs a seventh more.
	std::vector<fixture::Record> recs;
	std::uint32_t page_size = 4096;
	if (l.grows) {
		page_size = 512;
		for (int i = 0; i < 2800; i++)
			recs.push_back({"k" + std::to_string(100000 + i), std::string(63 - 4 - 7, 'v')});
	} else {
		recs = fixture::records(20000, 0, 40);
	}
	const auto image = support::write_db(path, fixture::make(l.version, page_size, recs));
	const std::size_t upgraded =
		l.version == 1 ? (fixture::pack(recs, page_size, 3).size() + 1) * page_size : image.size();
	ASSERT_GT(image.size(), 128u << 10);
	support::Session s(dir);
	int check, upgrade, writes = 0;
	std::string check_report, upgrade_report;
	{
		FileSizeLimit limit(l.limit(image.size(), upgraded));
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
	EXPECT_EQ(check, l.code) << check_report;
	EXPECT_EQ(upgrade, l.code) << upgrade_report;
	if (l.code == 0) {
		EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	} else {
		if (!l.grows) {
			EXPECT_TRUE(std::regex_search(
				check_report, std::regex("\\(reserving " + std::to_string(image.size()) +
							 " bytes for the new file, past the file size "
							 "limit of [0-9]+\\)\n$")))
				<< check_report;
			EXPECT_EQ(writes, 0) << "data was written before the refusal";
		}
		EXPECT_EQ(support::read_file(path), image);
	}
	EXPECT_EQ(support::entries(dir), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Cases, FileSizeLimits, testing::ValuesIn(limits),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
