// How the new file takes the original's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using vesk::Call;
using support::Session;
using support::Scratch;

// Until it is given the original's attributes, the new file sits beside
// the original under its own name, readable by its owner only.
TEST(Replacement, TemporaryFileIsPrivateAndBesideTheOriginal)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(100)));
	ASSERT_EQ(chmod(path.c_str(), 0644), 0);
	Session s(dir.path());
	std::vector<std::string> seen;
	mode_t mode = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::fchown && seen.empty()) {
			seen = dir.entries();
			if (seen.size() == 2)
				mode = support::stat_of(dir.file(seen[0])).st_mode & 07777;
		}
		return 0;
	};
	ASSERT_EQ(s.upgrade(path), 0);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.db\.vesk-upgrade\.[A-Za-z0-9]{6})")))
		<< seen[0];
	EXPECT_EQ(seen[1], "db");
	EXPECT_EQ(mode, 0600u);
	EXPECT_EQ(support::stat_of(path).st_mode & 07777, 0644u);
}

// A name already taken (by a crashed run, say) is passed over.
TEST(Replacement, TakenTemporaryNamesAreSkipped)
{
	Scratch dir;
	const std::string path = dir.file("db");
	support::write_db(path, fixture::make(1, 512, fixture::records(10)));
	Session s(dir.path());
	int tries = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		return args.call == Call::open && (args.flags & O_CREAT) && ++tries == 1 ? EEXIST : 0;
	};
	ASSERT_EQ(s.upgrade(path), 0);
	EXPECT_EQ(tries, 2);
	EXPECT_EQ(support::decoded(path).version, 3u);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

} // namespace
