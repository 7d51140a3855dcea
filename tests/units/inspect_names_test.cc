// Whatever bytes a name holds, it comes out as a JSON string: quotes,
// backslashes and control characters escaped, UTF-8 as it is, and any other
// byte as U+DC00 plus the byte, as file names are commonly decoded.
#include <gtest/gtest.h>

#include "api/report.h"
#include "names.h"

namespace {

TEST(JsonString, EscapesWhatJsonMustAndKeepsAnyByteRecoverable)
{
	struct Name {
		std::string bytes, json;
	};
	const Name names[] = {
		{"a \"quoted\" name", R"("a \"quoted\" name")"},
		{"back\\slash", R"("back\\slash")"},
		{"line\nbreak\ttab\x1f", R"("line\u000abreak\u0009tab\u001f")"},
		{"del\x7f", R"("del\u007f")"},
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81\""},
		{"latin1 \xe9t\xe9", R"("latin1 \udce9t\udce9")"},
		{"cut \xe2\x82", R"("cut \udce2\udc82")"},
		{"overlong \xc0\xaf", R"("overlong \udcc0\udcaf")"},
		{"overlong three \xe0\x80\xaf", R"("overlong three \udce0\udc80\udcaf")"},
		{"surrogate \xed\xa0\x80", R"("surrogate \udced\udca0\udc80")"},
		{"past U+10FFFF \xf4\x90\x80\x80", R"("past U+10FFFF \udcf4\udc90\udc80\udc80")"},
		{"", R"("")"},
	};
	for (const Name &n : names)
		EXPECT_EQ(json_string(n.bytes), n.json) << n.bytes;
}

// A name in a line of text, the inspector's and the library's reports
// alike: control characters and backslashes escaped, everything else as it
// is, so that a line break and a name holding a backslash and an n never
// read alike.
TEST(TextLineName, CannotForgeALine)
{
	struct Name {
		std::string bytes, text;
	};
	const Name names[] = {
		{"evil.vesk: format 3, current\nx", R"(evil.vesk: format 3, current\nx)"},
		{"tab\there\r", R"(tab\there\r)"},
		{std::string("nul\0esc\033del\x7f", 12), R"(nul\000esc\033del\177)"},
		{"caf\xc3\xa9 %s", "caf\xc3\xa9 %s"},
		{"back\\slash", R"(back\\slash)"},
		{"line\nbreak", R"(line\nbreak)"},
		{"written\\nbreak", R"(written\\nbreak)"},
	};
	for (const Name &n : names) {
		EXPECT_EQ(text_line_name(n.bytes), n.text) << n.bytes;
		std::string reported;
		vesk::append_escaped(reported, n.bytes);
		EXPECT_EQ(reported, n.text) << n.bytes;
	}
}

} // namespace
