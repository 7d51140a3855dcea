// No name can drive the terminal of whoever reads the programs' output: a
// C1 control (U+009B CSI, U+009D OSC, U+009C ST) or a lone byte a terminal
// takes for one is escaped in every line vesk_upgrade, vesk_inspect and
// vesk_upgrade_tree write, as their C0 escapes are, and JSON escapes C1 too,
// so that a string printed as it is cannot either.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "files.h"
#include "json.h"
#include "scratch.h"
#include "tool.h"

namespace {

using support::Scratch;

struct TerminalName {
	const char *what;
	std::string bytes;
	std::string text; // in a line, escaped
	std::string json; // in a JSON string, unquoted
	std::string hex;  // its bytes, where it is not UTF-8
};

void PrintTo(const TerminalName &n, std::ostream *os) { *os << n.what; }

const TerminalName names[] = {
	{"csi_as_utf8", "a\xc2\x9b" "31m.vesk", R"(a\302\23331m.vesk)", R"(a\u009b31m.vesk)", ""},
	{"osc_and_st_as_utf8", "b\xc2\x9d" "0;t\xc2\x9c.vesk", R"(b\302\2350;t\302\234.vesk)",
	 R"(b\u009d0;t\u009c.vesk)", ""},
	{"first_and_last_c1", "c\xc2\x80\xc2\x9f.vesk", R"(c\302\200\302\237.vesk)",
	 R"(c\u0080\u009f.vesk)", ""},
	{"lone_csi_byte", "d\x9b" "31m.vesk", R"(d\23331m.vesk)", R"(d\ufffd31m.vesk)",
	 "649b33316d2e7665736b"},
	{"lone_osc_byte", "e\x9d" "0;t\x07.vesk", R"(e\2350;t\007.vesk)",
	 R"(e\ufffd0;t\u0007.vesk)", "659d303b74072e7665736b"},
	{"overlong_escape", "f\xc0\x9b[31m.vesk", R"(f\300\233[31m.vesk)",
	 R"(f\ufffd\ufffd[31m.vesk)", "66c09b5b33316d2e7665736b"},
	{"valid_multibyte", "g\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xc2\xa0.vesk",
	 "g\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xc2\xa0.vesk",
	 "g\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xc2\xa0.vesk", ""},
	{"c0_escape", "h\033[31m.vesk", R"(h\033[31m.vesk)", R"(h\u001b[31m.vesk)", ""},
	{"backslash", "i\\302.vesk", R"(i\\302.vesk)", R"(i\\302.vesk)", ""},
};

std::string json_bytes(const TerminalName &n, const char *key, const std::string &before = "")
{
	return n.hex.empty() ? "" : ", \"" + std::string(key) + "_bytes\": \"" + before + n.hex + "\"";
}

// The lines of a run of vesk_upgrade_tree before its summary, in byte
// order, since files given and found are done in no order of theirs; and
// with after, the summary's lines after its counts instead, as they come.
std::vector<std::string> file_lines(const std::string &out, bool after = false)
{
	std::vector<std::string> lines;
	for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
		lines.push_back(out.substr(at, end - at));
	const auto counts = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
		return l.starts_with("summary: ") || l.starts_with("{\"summary\": ");
	});
	if (after)
		return {counts == lines.end() ? counts : counts + 1, lines.end()};
	lines.erase(counts, lines.end());
	std::sort(lines.begin(), lines.end());
	return lines;
}

class TerminalNames : public testing::TestWithParam<TerminalName> {};

TEST_P(TerminalNames, AreEscapedInTheReportOfVeskUpgrade)
{
	const TerminalName &n = GetParam();
	Scratch dir;
	const auto r = support::run_tool({{"-h", dir.path(), n.bytes}, dir.path()});
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, support::upgrade_report(n.text, std::strerror(ENOENT),
						 "opening " + dir.path() + "/" + n.text));
	EXPECT_EQ(support::terminal_problems(r.err), "");
}

TEST_P(TerminalNames, AreEscapedInTheLinesOfVeskInspect)
{
	const TerminalName &n = GetParam();
	Scratch dir;
	support::write_db(dir.file(n.bytes), fixture::make(3, 512, {}));
	const auto r = support::run(support::inspect_command({n.bytes, "no " + n.bytes}, dir.path()));
	EXPECT_EQ(r.exit_code, 2) << support::describe(r);
	EXPECT_EQ(r.out, n.text + ": format 3, page size 512, 1 pages, 0 records, duplicates "
				  "unsorted, current\n");
	EXPECT_EQ(r.err, "vesk_inspect: no " + n.text + ": " + std::strerror(ENOENT) +
				 " (opening ./no " + n.text + ")\n");
	EXPECT_EQ(support::terminal_problems(r.out), "");
	EXPECT_EQ(support::terminal_problems(r.err), "");

	const auto j =
		support::run(support::inspect_command({"-j", n.bytes, "no " + n.bytes}, dir.path()));
	EXPECT_EQ(j.out, "{\"file\": \"" + n.json + "\"" + json_bytes(n, "file") +
				 ", \"format\": 3, \"page_size\": 512, \"pages\": 1, \"records\": 0, "
				 "\"duplicates\": \"unsorted\", \"needs_upgrade\": false}\n"
				 "{\"file\": \"no " + n.json + "\"" + json_bytes(n, "file", "6e6f20") +
				 ", \"error\": \"No such file or directory\", \"code\": \"ENOENT\", "
				 "\"detail\": \"opening ./no " + n.json + "\"}\n")
		<< support::describe(j);
	EXPECT_EQ(j.err, "");
	EXPECT_EQ(support::terminal_problems(j.out), "");
	EXPECT_EQ(support::strict_json_problems(j.out), "");
}

TEST_P(TerminalNames, AreEscapedInTheLinesOfVeskUpgradeTree)
{
	const TerminalName &n = GetParam();
	Scratch top;
	ASSERT_EQ(::mkdir(top.file("shop").c_str(), 0755), 0);
	support::write_db(top.file("shop/" + n.bytes), fixture::make(3, 512, {}));
	const auto r =
		support::run(support::tree_command({"-v", "shop", "no " + n.bytes}, top.path()));
	EXPECT_EQ(r.exit_code, 1) << support::describe(r);
	EXPECT_EQ(file_lines(r.out),
		  (std::vector<std::string>{"current shop/" + n.text + ": format 3",
					    "refused no " + n.text + ": " + std::strerror(ENOENT) +
						    " (opening ./no " + n.text + ")"}));
	EXPECT_EQ(file_lines(r.out, true),
		  (std::vector<std::string>{std::string("refused: ") + std::strerror(ENOENT),
					    "  no " + n.text + " (opening ./no " + n.text + ")"}));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(support::terminal_problems(r.out), "");

	const auto j =
		support::run(support::tree_command({"--json", "shop", "no " + n.bytes}, top.path()));
	EXPECT_EQ(file_lines(j.out),
		  (std::vector<std::string>{
			  "{\"file\": \"no " + n.json + "\"" + json_bytes(n, "file", "6e6f20") +
				  ", \"outcome\": \"refused\", \"error\": \"No such file or "
				  "directory\", \"code\": \"ENOENT\", \"detail\": \"opening ./no " +
				  n.json + "\"}",
			  "{\"file\": \"shop/" + n.json + "\"" + json_bytes(n, "file", "73686f702f") +
				  ", \"outcome\": \"current\", \"format\": 3, \"page_size\": 512, "
				  "\"pages\": 1, \"records\": 0, \"duplicates\": \"unsorted\", "
				  "\"needs_upgrade\": false}",
		  }));
	EXPECT_EQ(j.err, "");
	EXPECT_EQ(support::terminal_problems(j.out), "");
	EXPECT_EQ(support::strict_json_problems(j.out), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalNames, testing::ValuesIn(names),
			 [](const auto &param_info) { return std::string(param_info.param.what); });

// What vesk_upgrade_tree says of an option's value it cannot take is
// escaped as a name is.
TEST(TerminalOptions, ValuesVeskUpgradeTreeRefusesAreEscaped)
{
	for (const auto &[args, line] :
	     {std::pair{std::vector<std::string>{"-j", "2\xc2\x9b" "31m", "."},
			R"(vesk_upgrade_tree: -j 2\302\23331m: give a number of files from 1 to )"},
	      std::pair{std::vector<std::string>{"--sorted=\x9b" "31m", "."},
			R"(vesk_upgrade_tree: --sorted=\23331m: give auto, yes or no)"}}) {
		const auto r = support::run(support::tree_command(args));
		EXPECT_EQ(r.exit_code, 2) << support::describe(r);
		EXPECT_TRUE(r.err.starts_with(line)) << r.err;
		EXPECT_EQ(support::terminal_problems(r.err), "");
	}
}

} // namespace
