// A name taken apart into the components the walk takes one at a time.
#include <gtest/gtest.h>

#include "fs/resolve.h"

namespace {

struct Case {
	const char *path;
	std::vector<std::string> walked; // in the order they are walked
};

TEST(Components, AreWalkedFromTheFirst)
{
	const Case cases[] = {
		{"db", {"db"}},
		{"a/b/db", {"a", "b", "db"}},
		{"/srv/db", {"srv", "db"}},
		{"a//b///db", {"a", "b", "db"}},
		{"./db", {".", "db"}},
		{"../x/db", {"..", "x", "db"}},
		{"dir/", {"dir", "."}},	  // a trailing slash asks for a directory
		{"dir//", {"dir", "."}},
		{"/", {"."}},
		{"", {}},
	};
	for (const Case &c : cases) {
		std::vector<std::string> todo;
		vesk::push_components(todo, c.path);
		const std::vector<std::string> walked(todo.rbegin(), todo.rend());
		EXPECT_EQ(walked, c.walked) << '"' << c.path << '"';
	}
}

// A link's target goes before what was left of the name.
TEST(Components, OfALinkComeBeforeTheRest)
{
	std::vector<std::string> todo;
	vesk::push_components(todo, "a/link/db");
	todo.pop_back(); // "a"
	todo.pop_back(); // "link", whose target is:
	vesk::push_components(todo, "../b/c");
	EXPECT_EQ(std::vector<std::string>(todo.rbegin(), todo.rend()),
		  (std::vector<std::string>{"..", "b", "c", "db"}));
}

} // namespace
