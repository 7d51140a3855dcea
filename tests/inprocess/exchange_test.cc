// The swap is an exchange: only a file system that cannot exchange (EINVAL,
// ENOSYS, EOPNOTSUPP) gets the plain rename after the checks, with its
// window; any other failure of the exchange fails the upgrade, with the
// original as it was.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "files.h"
#include "inprocess.h"
#include "scratch.h"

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
			EXPECT_EQ(support::check_upgraded(path, recs, 0), "");
		} else {
			EXPECT_EQ(code, error) << s.report(code);
			EXPECT_EQ(renames, 0);
			EXPECT_EQ(support::read_file(path), image);
		}
		EXPECT_EQ(dir.entries(), std::vector<std::string>{"db"});
	}
}

} // namespace
