/*
 * Steers the scripted library through a script file, runs the tool against it and reads back the
 * trace the run left. A test writes the script first, then runs the tool, then compares the trace.
 * After the test body the trace is read once more to check that each handle created was closed
 * once. Fifo and the two waiting helpers serve tests that hold a run in a blocking read.
 */
#include "tool_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

std::string db_start(int n)
{
	std::string db = "db" + std::to_string(n);
	return "vesk_create(env1, 0x0) = 0 " + db + "\n"
	       "vesk_db_set_error_stream(" + db + ", stderr)\n"
	       "vesk_db_set_error_prefix(" + db + ", \"vesk_upgrade\")\n";
}

Fifo::Fifo(std::string path) : path_(std::move(path))
{
	if (::mkfifo(path_.c_str(), 0600) != 0)
		throw std::system_error(errno, std::generic_category(), "mkfifo " + path_);
	// O_RDWR does not wait for a reader on Linux.
	writer_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
	if (!writer_)
		throw std::system_error(errno, std::generic_category(), "open " + path_);
}

Fifo::~Fifo() = default;

void Fifo::release()
{
	// The descriptor is open for reading too, so this write cannot raise SIGPIPE even when the
	// tool has gone.
	if (::write(writer_.get(), "x", 1) != 1)
		throw std::system_error(errno, std::generic_category(), "write " + path_);
}

void ToolTest::TearDown()
{
	std::map<std::string, int> closes; // handle -> closes seen; created ones start at 0
	std::istringstream lines(raw_trace());
	std::string line;
	while (std::getline(lines, line)) {
		EXPECT_FALSE(line.starts_with("MISUSE") || line.starts_with("BAD SCRIPT")) << line;
		if (line.starts_with("vesk_env_create(") || line.starts_with("vesk_create(")) {
			// The handle is what follows the last " = 0 ", five characters on: "vesk_create(env1,
			// 0x0) = 0 db1" gives db1. A failed call, ending in "= 12", has no match and is owed
			// no close.
			auto id = line.rfind(" = 0 ");
			if (id != std::string::npos)
				closes.emplace(line.substr(id + 5), 0);
		}
		if (line.starts_with("vesk_env_close(") || line.starts_with("vesk_db_close(")) {
			std::string id = line.substr(line.find('(') + 1);
			id = id.substr(0, id.find(','));
			EXPECT_TRUE(closes.contains(id)) << "closed but never created: " << line;
			// A close counts whatever it returned: after one that ends in "= 5" a second is still
			// an error.
			++closes[id];
		}
	}
	for (const auto &[id, count] : closes)
		EXPECT_EQ(count, 1) << id << " closed " << count << " times";
}

void ToolTest::write_script(const std::string &text) const
{
	std::ofstream(path("script")) << text;
}

support::Command ToolTest::command(std::vector<std::string> args) const
{
	return support::tool_command({std::move(args), dir_.path(),
				      {"VESK_SCRIPT=" + path("script"), "VESK_TRACE=" + path("trace")},
				      support::Library::scripted});
}

support::Result ToolTest::run(std::vector<std::string> args) const
{
	return support::run(command(std::move(args)));
}

std::string ToolTest::raw_trace() const
{
	std::ifstream in(path("trace"));
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string ToolTest::trace() const
{
	std::istringstream lines(raw_trace());
	std::string line, kept;
	while (std::getline(lines, line))
		if (!line.starts_with("vesk_strerror("))
			kept += line + '\n';
	return kept;
}

std::string ToolTest::calls(const std::vector<std::string> &names) const
{
	std::istringstream lines(trace());
	std::string line, chosen;
	// Lines keep the trace's order, not that of names. The added '(' keeps a name from matching a
	// longer one.
	while (std::getline(lines, line))
		for (const auto &name : names)
			if (line.starts_with(name + '('))
				chosen += line + '\n';
	return chosen;
}

bool ToolTest::wait_blocked(const support::Process &p) const
{
	return support::wait_until([&] {
		// The line alone may appear before the read has begun, and the sleep alone may be an
		// earlier one.
		return trace().find("\nblocked on ") != std::string::npos && p.state() == 'S';
	});
}

bool ToolTest::deliver(const support::Process &p, int signo) const
{
	p.send(signo);
	return support::wait_until([&] {
		char state = p.state();
		// A process already asleep shows 'S' before it takes the signal, hence the pending check.
		// 'Z' is a run that has ended.
		return !p.signal_pending(signo) && (state == 'S' || state == 'Z');
	});
}

::testing::AssertionResult exited(const support::Result &r, int status)
{
	if (r.term_signal == 0 && r.exit_code == status)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "expected exit status " << status
					     << ", got " << support::describe(r);
}

::testing::AssertionResult killed_by(const support::Result &r, int signo)
{
	if (r.term_signal == signo)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "expected the end by signal " << signo
					     << ", got " << support::describe(r);
}
