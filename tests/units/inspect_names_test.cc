// Whatever bytes a name holds, it comes out as a JSON string that strict
// parsers take: quotes, backslashes and control characters (C1 too) escaped, UTF-8 as
// it is, and each byte that is no part of a character as U+FFFD; as a
// field, with its bytes exactly where it is not UTF-8.
#include <gtest/gtest.h>

#include "api/report.h"
#include "names.h"

namespace {

TEST(JsonString, EscapesWhatJsonMustAndReplacesWhatIsNoCharacter)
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
		{"latin1 \xe9t\xe9", R"("latin1 \ufffdt\ufffd")"},
		{"lone \xff", R"("lone \ufffd")"},
		{"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
		{"cut at the end \xf0\x9f\x93", R"("cut at the end \ufffd\ufffd\ufffd")"},
		{"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
		{"overlong three \xe0\x80\xaf", R"("overlong three \ufffd\ufffd\ufffd")"},
		{"overlong four \xf0\x8f\xbf\xbf", R"("overlong four \ufffd\ufffd\ufffd\ufffd")"},
		{"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
		{"past U+10FFFF \xf4\x90\x80\x80", R"("past U+10FFFF \ufffd\ufffd\ufffd\ufffd")"},
		{"highest \xf4\x8f\xbf\xbf \xed\x9f\xbf", "\"highest \xf4\x8f\xbf\xbf \xed\x9f\xbf\""},
		// C1, which JSON allows raw, escaped all the same: a string printed
		// as it is must not drive a terminal. U+00A0 is the first that is not.
		{"c1 \xc2\x80\xc2\x9b\xc2\x9f \xc2\xa0",
		 "\"c1 \\u0080\\u009b\\u009f \xc2\xa0\""},
		{"lone \x9b", R"("lone \ufffd")"},
		{"", R"("")"},
	};
	for (const Name &n : names)
		EXPECT_EQ(json_string(n.bytes), n.json) << n.bytes;
}

// The string alone cannot give back a name that is not UTF-8: its bytes
// come after it, and only then.
TEST(JsonNameFields, GiveTheBytesOfANameThatIsNotUtf8)
{
	struct Name {
		std::string bytes, fields;
	};
	const Name names[] = {
		{"plain.vesk", R"("file": "plain.vesk")"},
		{"caf\xc3\xa9", "\"file\": \"caf\xc3\xa9\""},
		{"line\nbreak", R"("file": "line\u000abreak")"},
		{"\xff", R"("file": "\ufffd", "file_bytes": "ff")"},
		{"a\xed\xa0\x80.vesk", R"("file": "a\ufffd\ufffd\ufffd.vesk", "file_bytes": "61eda0802e7665736b")"},
		{"\xc3\xa9\xc3", "\"file\": \"\xc3\xa9\\ufffd\", \"file_bytes\": \"c3a9c3\""},
	};
	for (const Name &n : names)
		EXPECT_EQ(json_name_fields("file", n.bytes), n.fields) << n.bytes;
}

// A name in a line of text, the inspector's and the library's reports
// alike: control characters (C1 too), bytes that are no part of a UTF-8
// character and backslashes escaped, everything else as it is, so that a
// line break and a name holding a backslash and an n never read alike and
// no name drives a terminal.
TEST(TextLineName, CannotForgeALineNorDriveATerminal)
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
		// A terminal takes C1 controls, and lone bytes that stand for them,
		// as commands: each of their bytes in octal, as C0's are.
		{"csi \xc2\x9b" "31m osc \xc2\x9d" "0;t st \xc2\x9c",
		 R"(csi \302\23331m osc \302\2350;t st \302\234)"},
		{"first \xc2\x80 last \xc2\x9f", R"(first \302\200 last \302\237)"},
		{"lone \x9b" "31m \x9d \x80", R"(lone \23331m \235 \200)"},
		{"latin1 \xe9t\xe9 \xff", R"(latin1 \351t\351 \377)"},
		{"overlong \xc0\x9b \xe0\x82\x9b", R"(overlong \300\233 \340\202\233)"},
		{"surrogate \xed\xa0\x80 past \xf4\x90\x80\x80",
		 R"(surrogate \355\240\200 past \364\220\200\200)"},
		{"cut \xe6\x97", R"(cut \346\227)"},
		{"past the ends \xc1\xbf \xf5\x80\x80\x80 \xf8",
		 R"(past the ends \301\277 \365\200\200\200 \370)"},
		// The first and last of each length, and around the surrogates.
		{" ~\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
		 " ~\xc2\xa0\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
		{"\xc2", R"(\302)"},
		{"caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81",
		 "caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x81"},
	};
	for (const Name &n : names) {
		EXPECT_EQ(text_line_name(n.bytes), n.text) << n.bytes;
		std::string reported;
		vesk::append_escaped(reported, n.bytes);
		EXPECT_EQ(reported, n.text) << n.bytes;
	}
}

} // namespace
