// A file's extended attributes read as one value, and those a file system
// keeps without listing them carried by name, over a seam whose files hold
// the attributes a case gives them.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <utility>

#include "fs/io.h"
#include "fs/xattrs.h"

namespace {

constexpr int FROM = 100, TO = 101; // the files' descriptors, which the seam alone sees
constexpr const char *NTFS = "system.ntfs_attrib_be";

// Each attribute's value, or the code that reading it gives.
using Held = std::map<std::string, std::pair<int, std::string>>;

class Attributes final : public vesk::IoWrapper {
public:
	Attributes() : IoWrapper(vesk::posix_io()), previous_(vesk::set_io(this)) {}
	~Attributes() override { vesk::set_io(previous_); }

	int list_code = 0;
	std::string listed; // each name ended by a NUL
	std::map<int, Held> files;
	int set_code = 0;
	std::vector<std::string> sets;

	int list_xattrs(int, std::string &names) override
	{
		names = listed;
		return list_code;
	}
	int get_xattr(int fd, const char *name, std::string &value) override
	{
		const Held &held = files[fd];
		const auto it = held.find(name);
		if (it == held.end())
			return ENODATA;
		value = it->second.second;
		return it->second.first;
	}
	int set_xattr(int fd, const char *name, const std::string &value) override
	{
		sets.emplace_back(name);
		if (set_code == 0)
			files[fd][name] = {0, value};
		return set_code;
	}

private:
	vesk::Io *previous_;
};

std::string names(std::initializer_list<const char *> list)
{
	std::string all;
	for (const char *name : list)
		all += std::string(name) + '\0';
	return all;
}

struct Read {
	const char *name;
	int list_code;
	std::string listed;
	Held held;
	bool unlisted; // asked for the attributes a file system keeps unlisted
	int code;
	vesk::Xattrs read = {};
};

void PrintTo(const Read &r, std::ostream *os) { *os << r.name; }

const Read reads[] = {
	{"every_listed_one", 0, names({"user.a", "security.b"}),
	 {{"user.a", {0, "1"}}, {"security.b", {0, "2"}}}, false, 0,
	 {true, {{"user.a", "1"}, {"security.b", "2"}}}},
	// Gone since the list, or in a namespace the caller may list but not
	// read.
	{"gone_or_unreadable_ones_left_out", 0, names({"user.gone", "trusted.p", "trusted.q", "user.d"}),
	 {{"trusted.p", {EPERM, ""}}, {"trusted.q", {EACCES, ""}}, {"user.d", {0, "4"}}}, false, 0,
	 {true, {{"user.d", "4"}}}},
	{"one_that_cannot_be_read", 0, names({"user.a"}), {{"user.a", {EIO, ""}}}, false, EIO},
	// A file system that will not list: none that can be told, which is
	// not the same as none.
	{"not_listed", EOPNOTSUPP, "", {}, false, 0, {false, {}}},
	{"not_listed_by_this_kernel", ENOSYS, "", {}, false, 0, {false, {}}},
	{"list_that_fails", EIO, "", {}, false, EIO},
	{"unlisted_one_kept", EOPNOTSUPP, "", {{NTFS, {0, "\x20"}}}, true, 0, {false, {{NTFS, "\x20"}}}},
	{"unlisted_one_not_asked_for", EOPNOTSUPP, "", {{NTFS, {0, "\x20"}}}, false, 0, {false, {}}},
	{"unlisted_one_absent", 0, "", {}, true, 0, {true, {}}},
	{"unlisted_one_unknown_here", 0, "", {{NTFS, {EOPNOTSUPP, ""}}}, true, 0, {true, {}}},
	{"unlisted_one_unreadable", 0, "", {{NTFS, {EACCES, ""}}}, true, 0, {true, {}}},
	{"unlisted_one_forbidden", 0, "", {{NTFS, {EPERM, ""}}}, true, 0, {true, {}}},
	{"unlisted_one_that_cannot_be_read", 0, "", {{NTFS, {EIO, ""}}}, true, EIO},
};

class ReadXattrs : public testing::TestWithParam<Read> {};

TEST_P(ReadXattrs, AsTheFileSystemShowsThem)
{
	const Read &r = GetParam();
	Attributes fs;
	fs.list_code = r.list_code;
	fs.listed = r.listed;
	fs.files[FROM] = r.held;
	vesk::Xattrs read;
	EXPECT_EQ(vesk::read_xattrs(FROM, r.unlisted, read), r.code);
	if (r.code == 0) {
		EXPECT_EQ(read.listed, r.read.listed);
		EXPECT_EQ(read.values, r.read.values);
		EXPECT_TRUE(read == r.read);
		// Where nothing is listed, no set is known to be the file's.
		const vesk::Xattrs listed = {true, r.read.values};
		EXPECT_EQ(read == listed, r.read.listed);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadXattrs, testing::ValuesIn(reads),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

// Only an unlisted attribute is carried here (the listed ones go with
// copy_xattrs), and only where the new file has another value: setting
// one the file system holds already may not be allowed.
TEST(CarryUnlisted, GivesWhatTheNewFileLacks)
{
	const vesk::Xattrs from = {false, {{NTFS, "\x20"}, {"user.listed", "x"}}};
	const struct {
		const char *name;
		Held to;
		int set_code;
		int code;
		std::vector<std::string> sets;
	} cases[] = {
		{"lacking", {}, 0, 0, {NTFS}},
		{"with_another_value", {{NTFS, {0, "\x01"}}}, 0, 0, {NTFS}},
		{"with_the_same_value", {{NTFS, {0, "\x20"}}}, EPERM, 0, {}},
		{"refusing_it", {}, EPERM, EPERM, {NTFS}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Attributes fs;
		fs.files[TO] = c.to;
		fs.set_code = c.set_code;
		std::string failed;
		EXPECT_EQ(vesk::carry_unlisted(from, TO, failed), c.code);
		EXPECT_EQ(fs.sets, c.sets);
		if (c.code != 0) {
			EXPECT_EQ(failed, NTFS);
		} else {
			EXPECT_EQ(fs.files[TO][NTFS], (std::pair<int, std::string>{0, "\x20"}));
			EXPECT_EQ(fs.files[TO].count("user.listed"), 0u);
		}
	}
}

} // namespace
