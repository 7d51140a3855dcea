// The seam and the small pieces on it: the Io in force and how the default
// comes back, a descriptor's owner, what the wrappers of sys.h make of a
// call that does nothing or fills all it was given, which calls a file
// system may refuse, and a sum of content that tells lengths apart.
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cerrno>
#include <cstring>

#include "fs/content.h"
#include "fs/fd.h"
#include "fs/io.h"
#include "fs/sys.h"

namespace {

using vesk::Call;

TEST(SetIo, NoneIsTheDefaultAgain)
{
	struct Mine final : vesk::IoWrapper {
		Mine() : IoWrapper(vesk::posix_io()) {}
	} mine;
	vesk::Io *before = vesk::set_io(&mine);
	EXPECT_EQ(&vesk::io(), &mine);
	EXPECT_EQ(vesk::set_io(nullptr), &mine);
	EXPECT_EQ(&vesk::io(), &vesk::default_io());
	vesk::set_io(before);
}

TEST(Fd, MovedOntoItselfStaysOpen)
{
	vesk::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
	ASSERT_TRUE(fd.valid());
	const int number = fd.get();
	vesk::Fd &same = fd;
	fd = std::move(same);
	EXPECT_EQ(fd.get(), number);
	EXPECT_EQ(::fcntl(number, F_GETFD), FD_CLOEXEC);
}

// A program that closed its standard input gets 0 for its first open: that
// is a descriptor like any other, kept and closed as one.
TEST(Fd, ZeroIsADescriptor)
{
	const int input = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
	ASSERT_GE(input, 0);
	ASSERT_EQ(::close(0), 0);
	{
		vesk::Fd fd(::open("/dev/null", O_RDONLY));
		ASSERT_EQ(fd.get(), 0);
		EXPECT_TRUE(fd.valid());
	}
	EXPECT_EQ(::fcntl(0, F_GETFD), -1) << "descriptor 0 was left open";
	ASSERT_EQ(::dup2(input, 0), 0);
	::close(input);
}

// A descriptor closed by reset is closed once: its number may be another
// file's by the time the holder goes.
TEST(Fd, ResetClosesItOnce)
{
	{
		vesk::Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
		ASSERT_TRUE(fd.valid());
		fd.reset();
		EXPECT_FALSE(fd.valid());
		vesk::Fd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
		other = std::move(fd);
	}
	EXPECT_NE(::fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
}

// Calls that report less than they should: a write or a draw of random
// bytes that does nothing (ever so often: then EDOM, so that a caller that
// spins on them ends), a link whose text fills all the room given.
class Stalled final : public vesk::IoWrapper {
public:
	Stalled() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~Stalled() override { vesk::set_io(previous_); }

	int writes = 0, draws = 0;
	int readlink_code = 0;
	std::size_t link_length = 0;

	int pwrite(int, const void *, std::size_t, off_t, std::size_t &done) override
	{
		done = 0;
		return ++writes < 100 ? 0 : EDOM;
	}
	int random(void *, std::size_t, std::size_t &done) override
	{
		done = 0;
		return ++draws < 100 ? 0 : EDOM;
	}
	int readlink(int, const char *, char *buf, std::size_t len, std::size_t &done) override
	{
		done = std::min(link_length, len);
		std::memset(buf, 'x', done);
		return readlink_code;
	}

private:
	vesk::Io *previous_;
};

TEST(Sys, CallThatDoesNothingFailsRatherThanSpins)
{
	Stalled io;
	const std::uint8_t bytes[16] = {};
	EXPECT_EQ(vesk::sys::pwrite_full(-1, bytes, sizeof bytes, 0), EIO);
	EXPECT_EQ(io.writes, 1);
	std::uint8_t drawn[16];
	EXPECT_EQ(vesk::sys::random(drawn, sizeof drawn), EIO);
	EXPECT_EQ(io.draws, 1);
}

// A draw of random bytes that gives one at a time, and a file system
// without inode flags (ENOTTY, having scribbled on what it was given).
class Meagre final : public vesk::IoWrapper {
public:
	Meagre() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~Meagre() override { vesk::set_io(previous_); }

	int draws = 0;

	int random(void *buf, std::size_t len, std::size_t &done) override
	{
		draws++;
		done = std::min<std::size_t>(len, 1);
		std::memset(buf, 0xa5, done);
		return 0;
	}
	int get_flags(int, int &flags) override
	{
		flags = 0x7f;
		return ENOTTY;
	}

private:
	vesk::Io *previous_;
};

TEST(Sys, ShortDrawsAreMadeWholeAndNoFlagsAreNone)
{
	Meagre io;
	std::uint8_t drawn[16] = {};
	ASSERT_EQ(vesk::sys::random(drawn, sizeof drawn), 0);
	EXPECT_EQ(io.draws, 16);
	for (const std::uint8_t b : drawn)
		EXPECT_EQ(b, 0xa5);
	int flags = 0;
	EXPECT_EQ(vesk::sys::get_flags(-1, flags), 0);
	EXPECT_EQ(flags, 0);
}

TEST(Sys, LinkTextIsWholeOrTooLong)
{
	Stalled io;
	std::string target = "before";
	io.link_length = PATH_MAX;
	EXPECT_EQ(vesk::sys::readlink(AT_FDCWD, "link", target), ENAMETOOLONG);
	io.link_length = PATH_MAX - 1;
	ASSERT_EQ(vesk::sys::readlink(AT_FDCWD, "link", target), 0);
	EXPECT_EQ(target, std::string(PATH_MAX - 1, 'x'));
	io.readlink_code = EACCES;
	EXPECT_EQ(vesk::sys::readlink(AT_FDCWD, "link", target), EACCES);
}

// A report names what a descriptor is open on; where the kernel will not
// say, its number.
TEST(Sys, PathOfADescriptorTheKernelCannotName)
{
	EXPECT_EQ(vesk::sys::path_of(AT_FDCWD), "descriptor " + std::to_string(AT_FDCWD));
	Stalled io;
	io.link_length = 0;
	EXPECT_EQ(vesk::sys::path_of(0), "descriptor 0");
	io.link_length = 3;
	EXPECT_EQ(vesk::sys::path_of(0), "xxx");
}

// Only the calls that have another way, or nothing to do where refused,
// are ever refused; any code of another call is a failure.
TEST(Refused, OnlyTheCallsThatHaveAnotherWay)
{
	for (Call call : {Call::open, Call::pread, Call::pwrite, Call::fsync, Call::fchown,
			  Call::fchmod, Call::set_flags, Call::set_fsxattr, Call::copy_xattrs,
			  Call::copy_acl, Call::set_xattr, Call::unlink, Call::truncate, Call::random})
		for (int code : {EINVAL, ENOSYS, EOPNOTSUPP, ENOTTY, EXDEV})
			EXPECT_FALSE(vesk::sys::refused(call, code))
				<< vesk::call_name(call) << " " << strerrorname_np(code);
	EXPECT_TRUE(vesk::sys::refused(Call::exchange, EINVAL));
	EXPECT_FALSE(vesk::sys::refused(Call::exchange, EXDEV));
	// A link is refused as FAT refuses it; too many links to one file, or
	// a failure, is no word on the file system.
	EXPECT_TRUE(vesk::sys::refused(Call::link, EPERM));
	EXPECT_FALSE(vesk::sys::refused(Call::link, EMLINK));
	EXPECT_FALSE(vesk::sys::refused(Call::link, EIO));
}

// Four bytes that, appended to prefix, give back the CRC-32 of prefix:
// the sum of a file that grew by them differs only in its length.
std::vector<std::uint8_t> crc_neutral_tail(const std::vector<std::uint8_t> &prefix)
{
	const auto crc_with = [&](std::uint32_t tail) {
		std::vector<std::uint8_t> all = prefix;
		for (int i = 0; i < 4; i++)
			all.push_back(static_cast<std::uint8_t>(tail >> (8 * i)));
		return libdeflate_crc32(0, all.data(), all.size());
	};
	// The CRC is affine in the tail's bits: solve for the tail over GF(2).
	const std::uint32_t base = crc_with(0);
	std::uint32_t column[32], pick[32];
	for (int i = 0; i < 32; i++) {
		column[i] = crc_with(1u << i) ^ base;
		pick[i] = 1u << i;
	}
	std::uint32_t want = libdeflate_crc32(0, prefix.data(), prefix.size()) ^ base, tail = 0;
	for (int bit = 0, row = 0; bit < 32; bit++) {
		int with = -1;
		for (int i = row; i < 32 && with < 0; i++)
			if (column[i] >> bit & 1)
				with = i;
		if (with < 0)
			continue;
		std::swap(column[row], column[with]);
		std::swap(pick[row], pick[with]);
		for (int i = 0; i < 32; i++)
			if (i != row && (column[i] >> bit & 1)) {
				column[i] ^= column[row];
				pick[i] ^= pick[row];
			}
		if (want >> bit & 1) {
			want ^= column[row];
			tail ^= pick[row];
		}
		row++;
	}
	EXPECT_EQ(want, 0u) << "no tail found";
	std::vector<std::uint8_t> bytes;
	for (int i = 0; i < 4; i++)
		bytes.push_back(static_cast<std::uint8_t>(tail >> (8 * i)));
	return bytes;
}

TEST(ContentSum, OfBytesWithTheSameCrcButLongerDiffers)
{
	const std::vector<std::uint8_t> prefix = {'V', 'E', 'S', 'K', 1, 0, 0, 0};
	std::vector<std::uint8_t> longer = prefix;
	const auto tail = crc_neutral_tail(prefix);
	longer.insert(longer.end(), tail.begin(), tail.end());
	ASSERT_EQ(libdeflate_crc32(0, longer.data(), longer.size()),
		  libdeflate_crc32(0, prefix.data(), prefix.size()));
	vesk::ContentSum a, b, pieces;
	a.add(prefix);
	b.add(longer);
	EXPECT_FALSE(a == b);
	pieces.add(std::span(prefix).first(3));
	pieces.add(std::span(prefix).subspan(3));
	EXPECT_TRUE(a == pieces);
}

// Times can miss a write when the modification time has no nanoseconds, or
// is less than two seconds old when the file is opened; from two seconds
// exactly they tell.
TEST(ContentSum, IsNeededWhereTheTimesCannotTell)
{
	const struct {
		struct timespec mtime, now;
		bool cannot_tell;
	} cases[] = {
		{{100, 5}, {102, 5}, false},
		{{100, 5}, {102, 4}, true},
		{{100, 999'999'999}, {102, 999'999'998}, true},
		{{100, 999'999'999}, {102, 999'999'999}, false},
		{{100, 5}, {100, 5}, true},
		{{100, 0}, {200, 0}, true},
		{{100, 5}, {99, 5}, true},
	};
	for (const auto &c : cases) {
		struct stat st = {};
		st.st_mtim = c.mtime;
		EXPECT_EQ(vesk::times_cannot_tell(st, c.now), c.cannot_tell)
			<< c.mtime.tv_sec << "." << c.mtime.tv_nsec << " at " << c.now.tv_sec << "."
			<< c.now.tv_nsec;
	}
}

} // namespace
