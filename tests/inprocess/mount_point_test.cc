// A file mounted over the name, as a container's bind mount is, stays
// there whatever is done to its directory: it is refused at once, by the
// upgrade and by the check, before anything is made beside it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using vesk::Call;

TEST(MountPoint, IsRefusedBeforeAnythingIsMade)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "mounting needs root";
	// In a mount namespace of this process's own.
	if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "cannot have a mount namespace of its own here";
	support::Scratch dir;
	const std::string path = dir.file("db"), source = dir.file("source");
	const auto under = support::write_db(path, fixture::make(1, 512, fixture::records(30, 0, 16, 1)));
	const auto mounted = support::write_db(source, fixture::make(1, 512, fixture::records(40, 0, 16, 2)));
	ASSERT_EQ(::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
	support::Session s(dir.path());
	int made = 0;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			made += args.call == Call::open && (args.flags & O_CREAT) != 0;
			return 0;
		};
		for (const bool check : {true, false}) {
			SCOPED_TRACE(check ? "check" : "upgrade");
			EXPECT_EQ(check ? s.check(path, VESK_CHECK_UPGRADE) : s.upgrade(path), EBUSY);
			EXPECT_TRUE(s.report(EBUSY).ends_with(
				"(db is a mount point: the file mounted there cannot be replaced)\n"))
				<< s.report(EBUSY);
		}
	}
	EXPECT_EQ(made, 0);
	EXPECT_EQ(support::read_file(path), mounted);
	ASSERT_EQ(::umount2(path.c_str(), MNT_DETACH), 0);
	EXPECT_EQ(support::read_file(path), under);
	EXPECT_EQ(dir.entries(), (std::vector<std::string>{"db", "source"}));
}

} // namespace
