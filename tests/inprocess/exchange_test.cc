// The swap is an exchange: only a file system that cannot exchange (EINVAL,
// ENOSYS, EOPNOTSUPP) gets a rename after the checks, with the original
// linked under a second name across it where the file system links; any
// other failure of the exchange or of the link fails the upgrade, with the
// original as it was.  What a mount cannot do is learned once.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"
#include "tool.h"

namespace {

using vesk::Call;

TEST(Exchange, FallsBackToARenameOnlyWhereTheFileSystemCannotExchange)
{
	for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP, EXDEV, ENOTTY, EPERM}) {
		const bool cannot = error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
		SCOPED_TRACE(strerrorname_np(error));
		support::Scratch dir;
		const std::string path = dir.file("db");
		const auto recs = fixture::records(100);
		const auto image = support::write_db(path, fixture::make(1, 512, recs));
		support::Session s(dir.path());
		int renames = 0, code;
		{
			support::TestIo io;
			io.hook = [&](const vesk::CallArgs &args) {
				renames += args.call == Call::rename;
				return args.call == Call::exchange ? error : 0;
			};
			code = s.upgrade(path);
		}
		if (cannot) {
			EXPECT_EQ(code, 0) << s.report(code);
			EXPECT_EQ(renames, 1);
			EXPECT_EQ(support::stat_of(path).st_nlink, 1u) << "the second name stayed";
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		} else {
			EXPECT_EQ(code, error) << s.report(code);
			EXPECT_EQ(renames, 0);
			EXPECT_EQ(support::read_file(path), image);
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

// The second file of a mount is swapped the way the first found, without
// asking again what the mount refused: an exchange, then a link.
TEST(Exchange, WhatAMountRefusedIsLearnedOnce)
{
	for (const bool links : {true, false}) {
		SCOPED_TRACE(links ? "a file system that links" : "one that does not");
		support::Scratch dir;
		const auto recs = fixture::records(100);
		for (const char *name : {"a", "b"})
			support::write_db(dir.file(name), fixture::make(1, 512, recs));
		support::Session s(dir.path());
		int exchanges = 0, link_calls = 0, renames = 0;
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			exchanges += args.call == Call::exchange;
			link_calls += args.call == Call::link;
			renames += args.call == Call::rename;
			if (args.call == Call::exchange)
				return EINVAL;
			return args.call == Call::link && !links ? EPERM : 0;
		};
		for (const char *name : {"a", "b"}) {
			const int code = s.upgrade(dir.file(name));
			EXPECT_EQ(code, 0) << name << ": " << s.report(code);
			EXPECT_EQ(support::check_upgraded(dir.file(name), recs, 0), "") << name;
		}
		EXPECT_EQ(exchanges, 1);
		EXPECT_EQ(link_calls, links ? 2 : 1);
		EXPECT_EQ(renames, 2);
		EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a", "b"}));
	}
}

// The original's second name of a name too long for the long form is the
// short one, as the new file's is.
TEST(Exchange, SecondNameOfALongNameIsTheShortForm)
{
	support::Scratch dir;
	const std::string base(240, 'n'), path = dir.file(base);
	const auto recs = fixture::records(100);
	support::write_db(path, fixture::make(1, 512, recs));
	support::Session s(dir.path());
	std::vector<std::string> linked;
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			if (args.call == Call::link)
				linked.push_back(args.path2);
			return args.call == Call::exchange ? EINVAL : 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, 0) << s.report(code);
	ASSERT_FALSE(linked.empty());
	EXPECT_TRUE(std::regex_match(linked.back(), std::regex("\\.vesk-old\\.[A-Za-z0-9]{6}")))
		<< linked.back();
	EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
	EXPECT_EQ(dir.entries(), std::vector<std::string>{base});
}

// A link refused as a file system refuses it is the plain rename; any other
// failure is the upgrade's, and nothing is left of it.
TEST(Exchange, LinkThatFailsFailsTheUpgrade)
{
	support::Scratch dir;
	const std::string path = dir.file("db");
	const auto image = support::write_db(path, fixture::make(2, 512, fixture::records(100)));
	support::Session s(dir.path());
	int code;
	{
		support::TestIo io;
		io.hook = [&](const vesk::CallArgs &args) {
			return args.call == Call::exchange ? EINVAL : args.call == Call::link ? EIO : 0;
		};
		code = s.upgrade(path);
	}
	EXPECT_EQ(code, EIO);
	EXPECT_TRUE(std::regex_match(
		s.report(code),
		std::regex("upgrade: " + std::string(std::strerror(EIO)) +
			   " \\(linking db under \\.db\\.vesk-old\\.[A-Za-z0-9]{6} in " +
			   support::quoted_for_regex(dir.path()) + "\\)\n")))
		<< s.report(code);
	EXPECT_EQ(support::read_file(path), image);
	EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
}

} // namespace
