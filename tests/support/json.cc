#include "json.h"

#include "files.h"
#include "process.h"
#include "scratch.h"

namespace support {

std::string strict_json_problems(const std::string &text)
{
	Scratch dir("vesk-json");
	const std::string lines = dir.file("lines");
	write_file(lines, Bytes(text.begin(), text.end()));
	Command c;
	c.program = "/usr/bin/python3";
	c.argv = {c.program, STRICT_JSON_SCRIPT, lines};
	const Result r = run(c);
	if (r.exit_code == 0 && r.out.empty() && r.err.empty())
		return "";
	return r.out.empty() ? describe(r) : r.out;
}

const std::vector<OddName> &odd_names()
{
	static const std::vector<OddName> names = {
		{"a lone byte", "a\xff.vesk", R"("a\ufffd.vesk")", "61ff2e7665736b"},
		{"a sequence cut short", "b\xe2\x82.vesk", R"("b\ufffd\ufffd.vesk")", "62e2822e7665736b"},
		{"an overlong form", "c\xc0\xaf.vesk", R"("c\ufffd\ufffd.vesk")", "63c0af2e7665736b"},
		{"a surrogate in UTF-8", "d\xed\xa0\x80.vesk", R"("d\ufffd\ufffd\ufffd.vesk")",
		 "64eda0802e7665736b"},
		{"UTF-8", "e\xc3\xa9\xe2\x82\xac.vesk", "\"e\xc3\xa9\xe2\x82\xac.vesk\"", ""},
	};
	return names;
}

} // namespace support
