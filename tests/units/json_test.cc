// Whatever bytes a name holds, it comes out as a JSON string: quotes,
// backslashes and control characters escaped, UTF-8 as it is, and any other
// byte as U+DC00 plus the byte, as file names are commonly decoded.
#include <gtest/gtest.h>

#include "json.h"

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

} // namespace
