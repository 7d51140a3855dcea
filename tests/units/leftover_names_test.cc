// The index of a directory's names by the file each may be a leftover of:
// a long form is its base's alone, whatever other base it begins with or
// is the beginning of; a short form is any file's whose long form would be
// longer than the file system's names, tag by tag; anything else is none.
#include <gtest/gtest.h>

#include "leftovers.h"

namespace {

using Names = std::vector<std::string>;

TEST(LeftoverNames, AreFoundByTheFileTheyMayBelongTo)
{
	vesk::LeftoverNames index;
	const Names directory = {
		"db",
		".db.vesk-upgrade.Abc123",
		".d.vesk-old.Abc123",
		".db.x.vesk-check.Abc123",
		".db.vesk-changed.Zz9Zz9",
		".vesk-check.Sh0rtA",
		".vesk-changed.Sh0rtC",
		// Not the library's: a random part too short, too long or not
		// letters and digits, no base, an unknown tag, no leading dot.
		".db.vesk-upgrade.Abc12",
		".db.vesk-upgrade.Abc1234",
		".db.vesk-upgrade.Abc12!",
		"..vesk-upgrade.Abc123",
		".db.vesk-copy.Abc123",
		"db.vesk-upgrade.Abc123",
		".vesk-upgrade.Abc12",
	};
	for (const std::string &name : directory)
		index.add(name);
	EXPECT_TRUE(index.has_short());
	struct Case {
		std::string base;
		std::size_t name_max;
		Names names;
	};
	// ".BASE.vesk-check.XXXXXX" is 19 bytes besides BASE, and
	// ".BASE.vesk-changed.XXXXXX" 21.
	const Case cases[] = {
		{"db", 255, {".db.vesk-upgrade.Abc123", ".db.vesk-changed.Zz9Zz9"}},
		{"d", 255, {".d.vesk-old.Abc123"}},
		{"db.x", 255, {".db.x.vesk-check.Abc123"}},
		{"db.", 255, {}},
		{"other", 255, {}},
		{std::string(234, 'n'), 255, {}},
		{std::string(235, 'n'), 255, {".vesk-changed.Sh0rtC"}},
		{std::string(236, 'n'), 255, {".vesk-changed.Sh0rtC"}},
		{std::string(237, 'n'), 255, {".vesk-check.Sh0rtA", ".vesk-changed.Sh0rtC"}},
		// Where names are at most 143 bytes long.
		{std::string(122, 'n'), 143, {}},
		{std::string(123, 'n'), 143, {".vesk-changed.Sh0rtC"}},
		{std::string(125, 'n'), 143, {".vesk-check.Sh0rtA", ".vesk-changed.Sh0rtC"}},
		// A short form is a file's only where its long form of that tag
		// would not fit, however short its name: ".db.vesk-check.XXXXXX"
		// is 21 bytes, ".db.vesk-changed.XXXXXX" 23.
		{"db", 23, {".db.vesk-upgrade.Abc123", ".db.vesk-changed.Zz9Zz9"}},
		{"db", 21, {".db.vesk-upgrade.Abc123", ".db.vesk-changed.Zz9Zz9", ".vesk-changed.Sh0rtC"}},
		{"db", 20, {".db.vesk-upgrade.Abc123", ".db.vesk-changed.Zz9Zz9", ".vesk-check.Sh0rtA",
			    ".vesk-changed.Sh0rtC"}},
	};
	for (const Case &c : cases)
		EXPECT_EQ(index.of(c.base, c.name_max), c.names) << c.base << " " << c.name_max;
}

// The names of one base and the short forms come out in the directory's
// order, and a name removed is gone from them.
TEST(LeftoverNames, KeepTheDirectorysOrderAndLoseWhatIsRemoved)
{
	vesk::LeftoverNames index;
	for (const char *name : {".vesk-upgrade.Sh0rt1", ".b.vesk-upgrade.Long01", ".vesk-old.Sh0rt2",
				 ".b.vesk-check.Long02", ".vesk-check.Sh0rt3"})
		index.add(name);
	const std::string base(250, 'b');
	index.add("." + base + ".vesk-old.Long03");
	EXPECT_EQ(index.of(base, 255), (Names{".vesk-upgrade.Sh0rt1", ".vesk-old.Sh0rt2",
					      ".vesk-check.Sh0rt3", "." + base + ".vesk-old.Long03"}));
	EXPECT_EQ(index.of("b", 255), (Names{".b.vesk-upgrade.Long01", ".b.vesk-check.Long02"}));
	index.erase(".vesk-old.Sh0rt2");
	index.erase(".b.vesk-upgrade.Long01");
	index.erase(".b.vesk-upgrade.Absent");
	index.erase("plain");
	EXPECT_EQ(index.of(base, 255), (Names{".vesk-upgrade.Sh0rt1", ".vesk-check.Sh0rt3",
					      "." + base + ".vesk-old.Long03"}));
	EXPECT_EQ(index.of("b", 255), (Names{".b.vesk-check.Long02"}));
	index.erase(".b.vesk-check.Long02");
	EXPECT_EQ(index.of("b", 255), Names{});
	vesk::LeftoverNames none;
	none.add(".b.vesk-check.Long02");
	EXPECT_FALSE(none.has_short());
}

} // namespace
