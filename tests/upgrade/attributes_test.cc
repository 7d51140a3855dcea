// What the new file keeps of the original besides its records: permission
// bits, owner and group; and a directory the new file cannot be made in.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "harness.h"

namespace {

using support::Scratch;

struct AttrCase {
	const char *name;
	mode_t mode;
	uid_t uid;
	gid_t gid;
	std::uint32_t version;
};

void PrintTo(const AttrCase &c, std::ostream *os) { *os << c.name; }

class Attributes : public testing::TestWithParam<AttrCase> {};

TEST_P(Attributes, AreKeptByTheNewFile)
{
	const AttrCase &c = GetParam();
	Scratch dir;
	e2e::write_db(dir.file("db"), fixture::make(c.version, 512, fixture::records(50)));
	// Owner first: a change of owner clears the set-id bits.
	if (::chown(dir.file("db").c_str(), c.uid, c.gid) != 0) {
		ASSERT_EQ(errno, EPERM);
		GTEST_SKIP() << "giving a file away needs root";
	}
	ASSERT_EQ(::chmod(dir.file("db").c_str(), c.mode), 0);
	const ino_t old_ino = e2e::snapshot(dir.file("db")).ino;

	auto r = e2e::run_tool({{"-h", dir.path(), "db"}, dir.path()});
	ASSERT_EQ(r.exit_code, 0) << support::describe(r);
	EXPECT_EQ(r.err, "");
	struct stat st;
	ASSERT_EQ(::stat(dir.file("db").c_str(), &st), 0);
	EXPECT_NE(st.st_ino, old_ino) << "not replaced";
	EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
	EXPECT_EQ(st.st_uid, c.uid);
	EXPECT_EQ(st.st_gid, c.gid);
	fixture::Db out;
	EXPECT_EQ(e2e::decode_file(dir.file("db"), out), "");
	EXPECT_EQ(out.version, 3u);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

const AttrCase attr_cases[] = {
	{"mode_0640", 0640, 0, 0, 1},
	{"mode_0604", 0604, 0, 0, 2},
	{"mode_0444", 0444, 0, 0, 1},
	{"mode_0600_other_owner", 0600, 1234, 5678, 1},
	{"mode_02750_other_owner", 02750, 1234, 5678, 1},
	{"mode_04755_other_owner", 04755, 4321, 8765, 2},
};

INSTANTIATE_TEST_SUITE_P(Cases, Attributes, testing::ValuesIn(attr_cases),
			 [](const auto &info) { return std::string(info.param.name); });

// A read-only bind mount of a directory, seen by this test process and its
// children only.  Root may write anywhere else, so this is how the test
// gets a directory it cannot write.
class ReadOnlyView {
public:
	ReadOnlyView(const std::string &source, const std::string &target)
		: target_(target)
	{
		if (::unshare(CLONE_NEWNS) != 0 ||
		    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			why_ = std::string("private mount namespace: ") + std::strerror(errno);
			return;
		}
		if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
			why_ = std::string("bind mount: ") + std::strerror(errno);
			return;
		}
		mounted_ = true;
		if (::mount(nullptr, target.c_str(), nullptr,
			    MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
			why_ = std::string("read-only remount: ") + std::strerror(errno);
			return;
		}
		// Make sure that not even root can create a file there.
		const std::string probe = target + "/probe";
		int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		if (fd >= 0) {
			::close(fd);
			::unlink(probe.c_str());
			why_ = "root can still write through the read-only mount";
		}
	}
	~ReadOnlyView()
	{
		if (mounted_)
			::umount2(target_.c_str(), MNT_DETACH);
	}
	// Empty when the view is in place, otherwise why not.
	const std::string &unavailable() const { return why_; }

private:
	std::string target_, why_;
	bool mounted_ = false;
};

TEST(UnwritableDirectory, FileStaysAsItWasAndNothingIsLeft)
{
	Scratch top;
	const std::string real = top.file("real"), view = top.file("view");
	ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
	ASSERT_EQ(::mkdir(view.c_str(), 0755), 0);
	e2e::write_db(real + "/db", fixture::make(1, 512, fixture::records(50)));
	ReadOnlyView ro(real, view);
	if (!ro.unavailable().empty())
		GTEST_SKIP() << ro.unavailable();
	const auto before = e2e::snapshot(view + "/db");

	auto r = e2e::run_tool({{"-h", view, "db"}, view});
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.err, e2e::upgrade_report("db", "Read-only file system"));
	EXPECT_EQ(e2e::snapshot(view + "/db"), before);
	EXPECT_EQ(support::entries(real), std::vector<std::string>{"db"});
}

} // namespace
