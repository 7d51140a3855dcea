// Interrupting signals against the real library, sent while the first of
// three files is being upgraded: that file is finished whole, the later ones
// are not begun, nothing is left behind, and the tool ends by the signal.
// Which signals count and how is the tool's, tested against the scripted
// library; this shows that a real upgrade comes through them.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string_view>

#include "files.h"
#include "scratch.h"
#include "tool.h"

namespace {

struct Case {
	const char *name;
	std::vector<int> sent;       // in this order, during the first file
	std::vector<int> ignored;    // ignored when the tool starts
	int ends_by;
};

// Names the case in gtest's output.
void PrintTo(const Case &c, std::ostream *os)
{
	*os << c.name;
}

const Case cases[] = {
	{"SIGTERM", {SIGTERM}, {}, SIGTERM},
	{"SIGHUP_ignored_at_start", {SIGHUP}, {SIGHUP}, SIGHUP},
	{"SIGINT_then_SIGTERM", {SIGINT, SIGTERM}, {}, SIGTERM},
};

class Signals : public ::testing::TestWithParam<Case> {};

TEST_P(Signals, FileInHandCompletesAndTheRestAreNotBegun)
{
	const Case &c = GetParam();
	support::Scratch dir("vesk-signals");
	// The first file is large (about 36 MiB), so its upgrade is long.
	struct File {
		std::string name;
		std::vector<fixture::Record> records;
		std::vector<std::uint8_t> original;
	};
	File files[] = {
		{"first.vdb", fixture::records(300000, 0, 100, 3), {}},
		{"second.vdb", fixture::records(500, 0, 16, 4), {}},
		{"third.vdb", fixture::records(500, 0, 16, 5), {}},
	};
	std::vector<std::string> args;
	for (std::uint32_t i = 0; i < 3; i++) {
		files[i].original = fixture::encode(
			fixture::make(i == 2 ? 2 : 1, 4096, files[i].records));
		args.push_back(dir.file(files[i].name));
	}

	// Each signal must come while the first file is in hand: the tool is
	// stopped once its temporary file exists, and the signal is sent only
	// if the temporary is still there when it has stopped; it is taken
	// before the next one is sent, so the order of delivery is the order
	// of sending.
	support::Result r;
	bool caught_in_first = false;
	for (int attempt = 0; attempt < 5 && !caught_in_first; attempt++) {
		for (const auto &f : files)
			support::write_file(dir.file(f.name), f.original);
		auto command = support::tool_command({args});
		command.ignored_signals = c.ignored;
		support::Process p(command);
		auto temporary = [&] { return !support::temporaries(dir.path(), "first.vdb").empty(); };
		auto state_is = [&](std::string_view states) {
			return support::wait_until(
				[&] { return states.find(p.state()) != std::string_view::npos; });
		};
		caught_in_first = support::wait_until(temporary);
		for (int signo : c.sent) {
			if (!caught_in_first)
				break;
			p.send(SIGSTOP);
			// It may have ended (a zombie) before the stop came.
			ASSERT_TRUE(state_is("TZ"));
			caught_in_first = p.state() == 'T' && temporary();
			if (caught_in_first)
				p.send(signo);
			p.send(SIGCONT);
			ASSERT_TRUE(support::wait_until([&] { return !p.signal_pending(signo); }));
		}
		r = p.wait();
	}
	ASSERT_TRUE(caught_in_first) << "the first file's upgrade was never caught midway";

	EXPECT_EQ(r.term_signal, c.ends_by) << support::describe(r);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(support::check_upgraded(dir.file("first.vdb"), files[0].records, 0), "");
	for (int i = 1; i < 3; i++)
		EXPECT_TRUE(support::read_file(dir.file(files[i].name)) == files[i].original)
			<< files[i].name << " was touched";
	EXPECT_EQ(dir.entries(),
		  (std::vector<std::string>{"first.vdb", "second.vdb", "third.vdb"}));
}

INSTANTIATE_TEST_SUITE_P(, Signals, ::testing::ValuesIn(cases),
			 [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
