// vesk_upgrade and vesk_inspect -u as root on a user's file in an ext4 that
// keeps quotas: the new file is held to what the owner's block limit (or
// their group's, or its project's) leaves them, though root writes it, and
// the check's answer is the upgrade's, to the block.
#include <sys/quota.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>

#include "files.h"
#include "mount.h"
#include "tool.h"

namespace {

using support::Bytes;

constexpr const char *NAME = "a.vesk";
constexpr const char *SECOND = "b.vesk";
const std::string NO_QUOTA = std::strerror(EDQUOT);

struct Disk {
	// Blocks of 1 KiB, the unit of a quota's limits: a limit a block
	// either way of the new file's need is a limit to the block.
	support::Mount mount{support::Image{
		"ext4", 64,
		{"-q", "-b", "1024", "-m", "0", "-O", "quota,project", "-E",
		 "quotatype=usrquota:grpquota:prjquota"},
		"usrquota,grpquota,prjquota"}};
	std::string why;

	Disk()
	{
		if (::geteuid() != 0)
			why = "mounting an image and setting quotas need root";
		else if (!mount.unavailable().empty())
			why = "no ext4 with quotas here (a kernel without quota formats?): " +
			      mount.unavailable();
		else if (std::string no = support::set_block_limit(mount.path(), USRQUOTA,
								   support::USER_A, 0);
			 !no.empty())
			why = "no quotas to set here: " + no;
		if (why.empty()) {
			const std::string dir = mount.path();
			EXPECT_EQ(::chmod(dir.substr(0, dir.rfind('/')).c_str(), 0755), 0);
			EXPECT_EQ(::chown(dir.c_str(), support::USER_A, support::GROUP_A), 0);
		}
	}
};

struct QuotaCase {
	const char *name;
	int type;
	unsigned id;
	const char *whose; // as the report names it
	std::uint32_t format;
	// A second name keeps the original (as a hard-link snapshot wants),
	// so the owner ends holding both.
	bool linked = false;
	// Run by the owner, whom the kernel holds to the quota as it
	// reserves: the check still answers as the upgrade fares.
	bool by_the_owner = false;
};

void PrintTo(const QuotaCase &c, std::ostream *os) { *os << c.name; }

class OwnersQuota : public testing::TestWithParam<QuotaCase> {};

// The limit set at what the owner holds and the blocks of the new file,
// from a few short of them to a few more: at each, the original is written
// anew, then vesk_inspect -u answers and vesk_upgrade runs as root.  Both
// refuse with EDQUOT, saying whose quota leaves how much, the file
// untouched and nothing beside it; or the check says it would be upgraded,
// the upgrade goes through, and the owner holds no more than the limit,
// the original too where another name keeps it.
TEST_P(OwnersQuota, HoldsRootsUpgradeOfTheirFile)
{
	const QuotaCase &c = GetParam();
	Disk disk;
	if (!disk.why.empty())
		GTEST_SKIP() << disk.why;
	std::optional<support::User> user;
	if (c.by_the_owner) {
		user = support::User{support::USER_A, support::GROUP_A, {}};
		if (std::string why = support::cannot_run_as(*user); !why.empty())
			GTEST_SKIP() << why;
	}
	const std::string dir = disk.mount.path(), path = disk.mount.file(NAME);
	const std::string second = disk.mount.file(SECOND);
	std::vector<std::string> expected{NAME};
	if (c.linked)
		expected = {NAME, SECOND};
	std::sort(expected.begin(), expected.end());
	const auto recs = fixture::records(20000, 0, 56, 7);
	const Bytes original = fixture::encode(fixture::make(c.format, 4096, recs));
	const std::uint64_t upgraded =
		c.format == 1 ? (fixture::pack(recs, 4096, 3).size() + 1) * 4096 : original.size();

	int yes = 0, no = 0;
	for (int k = -3; k <= 40; k++) {
		SCOPED_TRACE(testing::Message() << k << " KiB past the new file's size");
		ASSERT_EQ(support::set_block_limit(dir, c.type, c.id, 0), "");
		::unlink(path.c_str());
		::unlink(second.c_str());
		support::write_file(path, original);
		ASSERT_EQ(::chown(path.c_str(), support::USER_A, support::GROUP_A), 0);
		if (c.type == PRJQUOTA) {
			const auto project_42 = [](struct fsxattr &f) { f.fsx_projid = 42; };
			ASSERT_EQ(support::edit_fsx(path, project_42), "");
		}
		if (c.linked) {
			ASSERT_EQ(::link(path.c_str(), second.c_str()), 0);
		}
		std::uint64_t held = 0;
		ASSERT_EQ(support::quota_used(dir, c.type, c.id, held), "");
		const std::uint64_t limit = (held + upgraded) / 1024 + std::uint64_t(k);
		ASSERT_EQ(support::set_block_limit(dir, c.type, c.id, limit), "");

		const auto check =
			support::run(support::inspect_command({"-u", "-h", dir, NAME}, dir, user));
		const auto run = support::run(support::tool_command(
			{.args = {"-h", dir, NAME}, .cwd = dir, .user = user}));
		if (check.exit_code == 1 && check.out.ends_with(", would be upgraded\n")) {
			yes++;
			EXPECT_EQ(run.exit_code, 0) << support::describe(run);
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
			std::uint64_t now = 0;
			ASSERT_EQ(support::quota_used(dir, c.type, c.id, now), "");
			EXPECT_LE(now, limit * 1024);
		} else {
			no++;
			// "the new file needs N bytes; uid U's quota leaves M", the
			// same in both, M less than N.
			const std::regex said(": the new file needs ([0-9]+) bytes; " +
					      std::string(c.whose) + " " + std::to_string(c.id) +
					      "'s quota leaves ([0-9]+)\\)\n$");
			std::smatch in_check, in_run;
			EXPECT_EQ(check.exit_code, 2) << support::describe(check);
			EXPECT_TRUE(check.err.starts_with("vesk_inspect: " + std::string(NAME) +
							  ": " + NO_QUOTA + " (reserving "))
				<< check.err;
			ASSERT_TRUE(std::regex_search(check.err, in_check, said)) << check.err;
			EXPECT_EQ(run.exit_code, 1) << support::describe(run);
			EXPECT_TRUE(support::report_matches(run.err, NAME, NO_QUOTA, ".*"))
				<< run.err;
			EXPECT_LT(std::stoull(in_check.str(2)), std::stoull(in_check.str(1)));
			// The kernel's refusal says nothing of whose quota.
			if (!c.by_the_owner) {
				ASSERT_TRUE(std::regex_search(run.err, in_run, said)) << run.err;
				EXPECT_EQ(in_check.str(0), in_run.str(0));
			}
			EXPECT_EQ(support::read_file(path), original);
		}
		auto names = support::entries(dir);
		std::erase(names, "lost+found");
		std::sort(names.begin(), names.end());
		EXPECT_EQ(names, expected);
	}
	EXPECT_GT(yes, 0);
	EXPECT_GT(no, 0);
	ASSERT_EQ(support::set_block_limit(dir, c.type, c.id, 0), "");
}

const QuotaCase quota_cases[] = {
	{"users_format2", USRQUOTA, support::USER_A, "uid", 2},
	{"users_format2_linked", USRQUOTA, support::USER_A, "uid", 2, true},
	{"users_format1_linked", USRQUOTA, support::USER_A, "uid", 1, true},
	{"groups_format2_linked", GRPQUOTA, support::GROUP_A, "gid", 2, true},
	{"projects_format2_linked", PRJQUOTA, 42, "project", 2, true},
	{"users_format2_by_the_owner", USRQUOTA, support::USER_A, "uid", 2, true, true},
	{"users_format1_by_the_owner", USRQUOTA, support::USER_A, "uid", 1, true, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OwnersQuota, testing::ValuesIn(quota_cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
