// Whatever the bytes, the upgrade ends with the right code and leaves the
// file as it was.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "fd.h"
#include "files.h"
#include "inprocess.h"
#include "scratch.h"

namespace {

using fixture::Db;
using fixture::Record;
using Image = std::vector<std::uint8_t>;
using support::Session;
using vesk::Call;
using support::Scratch;

constexpr std::uint32_t PS = 512;
constexpr std::size_t ENTRY1 = PS + 8; // the first entry of the first data page, format 1

Image v(std::uint32_t version)
{
	return fixture::encode(fixture::make(version, PS, fixture::records(40)));
}

Image v1_pages(std::vector<fixture::Page> pages)
{
	return fixture::encode_pages(1, PS, std::move(pages));
}

const fixture::Page unsorted_dups = {{"a", "2"}, {"a", "1"}};

struct Case {
	const char *name;
	std::function<Image()> make;
	int code;
	std::uint32_t flags = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

// One shape for each code, and for each moment of the upgrade that finds
// it: before anything is written (the meta page), in the middle of the
// rewrite, and once every page is written (the record count).  The
// format's rules themselves are tested on bytes in memory.
const Case cases[] = {
	{"empty", [] { return Image{}; }, VESK_NOT_DATABASE},
	{"newer_version_whatever_follows",
	 [] {
		 return fixture::edited(v(2), [](Image &i) {
			 fixture::poke32(i, 4, 7);
			 fixture::poke32(i, 8, 1000);
			 i.resize(700);
		 });
	 },
	 VESK_NEWER_FORMAT},
	{"page_count_too_high",
	 [] { return fixture::edited(v(1), [](Image &i) { fixture::poke32(i, 12, fixture::peek32(i, 12) + 1); }); },
	 VESK_CORRUPT},
	{"meta_checksum_v2", [] { return fixture::edited(v(2), [](Image &i) { i[100] ^= 1; }); },
	 VESK_CORRUPT},
	{"entry_past_used",
	 [] {
		 return fixture::edited(v(1), [](Image &i) {
			 fixture::add16(i, ENTRY1 + 2, 300);
		 });
	 },
	 VESK_CORRUPT},
	{"record_count_too_high",
	 [] {
		 Db db = fixture::make(1, PS, fixture::records(40));
		 db.record_count = 41;
		 return fixture::encode(db);
	 },
	 VESK_CORRUPT},
	{"dups_unsorted", [] { return v1_pages({unsorted_dups}); }, VESK_DUPS_UNSORTED,
	 VESK_UPGRADE_SORTED_DUPS},
};

struct Corrupt : testing::TestWithParam<Case> {};

TEST_P(Corrupt, GivesItsCodeAndLeavesTheFile)
{
	const Case &c = GetParam();
	Scratch dir;
	const std::string path = dir.file("db");
	const Image image = c.make();
	support::write_file(path, image);

	Session s(dir.path());
	const int code = s.upgrade(path, c.flags);
	EXPECT_EQ(code, c.code) << vesk_strerror(code);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

INSTANTIATE_TEST_SUITE_P(Shapes, Corrupt, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &param_info) { return param_info.param.name; });

// A file that shrinks under the upgrade (or the check) as its data is read
// or copied is too short for the pages its meta page counts: the copy stops
// there, and the file is left as the writer left it.
TEST(Shrinking, FileIsCorruptAndNotReplaced)
{
	const struct {
		const char *name;
		std::uint32_t version;
		bool kernel_copy; // false: copy_file_range is refused, the bytes go by hand
		bool check;
		const char *detail;
	} shrinkings[] = {
		{"rewrite", 1, true, false, "the file shrank while it was read"},
		{"check", 1, true, true, "the file shrank while it was read"},
		{"kernel_copy", 2, true, false, "the file shrank while it was copied"},
		{"copy_by_hand", 2, false, false, "the file shrank while it was copied"},
	};
	for (const auto &c : shrinkings) {
		SCOPED_TRACE(c.name);
		Scratch dir;
		const std::string path = dir.file("db");
		const auto image =
			support::write_db(path, fixture::make(c.version, 4096, fixture::records(20000, 0, 40)));
		ASSERT_GT(image.size(), 1u << 20);
		// An old time with nanoseconds: nothing is read for a sum first.
		const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
		ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
		Session s(dir.path());
		int code;
		bool shrunk = false;
		{
			support::TestIo io;
			// The truncate, from this very process, would wait on its lease.
			io.leases = false;
			io.hook = [&](const vesk::CallArgs &args) {
				if (args.call == Call::copy_range && !c.kernel_copy)
					return EXDEV;
				const bool data = args.call == Call::copy_range ||
						  (args.call == Call::pread && *args.len >= (1u << 20) &&
						   support::path_of_fd(args.fd) == path);
				if (data && !shrunk) {
					shrunk = true;
					EXPECT_EQ(::truncate(path.c_str(), 2 * 4096), 0);
				}
				return 0;
			};
			code = c.check ? s.check(path, 0) : s.upgrade(path);
		}
		ASSERT_TRUE(shrunk);
		EXPECT_EQ(code, VESK_CORRUPT);
		EXPECT_TRUE(s.report(code).ends_with(std::string("(") + c.detail + ")\n"))
			<< s.report(code);
		EXPECT_EQ(support::read_file(path), Image(image.begin(), image.begin() + 2 * 4096));
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

struct NotAFile : testing::Test {
	Scratch dir;
	Session s{dir.path()};
};

TEST_F(NotAFile, DirectoryIsEISDIR)
{
	ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
	EXPECT_EQ(s.upgrade(dir.file("d")), EISDIR);
}

// Opening a FIFO for reading would wait for a writer; the test would hang.
// Its name is walked, but nothing is opened for reading.
TEST_F(NotAFile, FifoIsNotADatabaseAndIsNeverOpened)
{
	ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
	int opens = 0;
	support::TestIo io;
	io.hook = [&](const vesk::CallArgs &args) {
		if (args.call == Call::open) {
			opens++;
			EXPECT_TRUE(args.flags & O_PATH) << std::hex << args.flags;
		}
		return 0;
	};
	EXPECT_EQ(s.upgrade(dir.file("fifo")), VESK_NOT_DATABASE);
	EXPECT_GT(opens, 0);
}

TEST_F(NotAFile, DeviceIsNotADatabase)
{
	EXPECT_EQ(s.upgrade("/dev/null"), VESK_NOT_DATABASE);
	ASSERT_EQ(symlink("/dev/null", dir.file("link").c_str()), 0);
	EXPECT_EQ(s.upgrade(dir.file("link")), VESK_NOT_DATABASE);
}

TEST_F(NotAFile, SocketIsNotADatabase)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	const std::string path = dir.file("socket");
	ASSERT_LT(path.size(), sizeof addr.sun_path);
	std::strcpy(addr.sun_path, path.c_str());
	support::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
	ASSERT_TRUE(sock);
	ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	EXPECT_EQ(s.upgrade(path), VESK_NOT_DATABASE);
}

TEST_F(NotAFile, MissingFileGivesTheSystemsCode)
{
	EXPECT_EQ(s.upgrade(dir.file("missing")), ENOENT);
	ASSERT_EQ(symlink("missing", dir.file("dangling").c_str()), 0);
	EXPECT_EQ(s.upgrade(dir.file("dangling")), ENOENT);
	support::write_file(dir.file("plain"), v(1));
	EXPECT_EQ(s.upgrade(dir.file("plain") + "/"), ENOTDIR);
	EXPECT_EQ(s.upgrade(""), ENOENT);
}

} // namespace
