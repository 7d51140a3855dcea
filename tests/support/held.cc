#include "held.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include "scratch.h"

namespace support {

namespace {

constexpr const char *STRACE = "/usr/bin/strace";

std::string read_file_text(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

std::string read_proc(pid_t pid, const std::string &what)
{
	return read_file_text("/proc/" + std::to_string(pid) + "/" + what);
}

// strace's first child, the program it started; -1 while there is none.
pid_t child_of(pid_t pid)
{
	std::istringstream children(read_proc(pid, "task/" + std::to_string(pid) + "/children"));
	pid_t child = -1;
	children >> child;
	return child;
}

// In a tracing stop at the entry of the call (the delay is strace keeping
// it there)?  task: the thread, under /proc/PID/task.
bool task_stopped_at(pid_t pid, const std::string &task, long number)
{
	const std::string stat = read_proc(pid, "task/" + task + "/stat");
	const auto close = stat.rfind(')');
	if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 't')
		return false;
	std::istringstream call(read_proc(pid, "task/" + task + "/syscall"));
	long at = -1;
	return (call >> at) && at == number;
}

// The threads of pid held at the call.
int held_at(pid_t pid, long number)
{
	std::error_code ec;
	int held = 0;
	for (const auto &task :
	     std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
		held += task_stopped_at(pid, task.path().filename(), number);
	return held;
}

bool stopped_at(pid_t pid, long number)
{
	return held_at(pid, number) > 0;
}

// strace's own lines of a record: "PID CALL(ARGS) = RESULT".
struct Line {
	pid_t pid = 0;
	std::string call, text;
};

// A call another thread's line cut in two ("... <unfinished ...>", then
// "<... openat resumed>...") is put back together.
std::vector<Line> lines_of_record(const std::string &record)
{
	constexpr std::string_view UNFINISHED = " <unfinished ...>";
	std::vector<Line> lines;
	std::map<pid_t, std::size_t> unfinished;
	std::istringstream in(read_file_text(record));
	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		pid_t pid;
		if (!(fields >> pid))
			continue;
		std::string rest;
		std::getline(fields >> std::ws, rest);
		if (rest.starts_with("<... ")) {
			const auto it = unfinished.find(pid);
			const auto resumed = rest.find(" resumed>");
			if (it == unfinished.end() || resumed == std::string::npos)
				continue;
			lines[it->second].text += rest.substr(resumed + 9);
			unfinished.erase(it);
			continue;
		}
		Line l;
		l.pid = pid;
		l.call = rest.substr(0, rest.find('('));
		if (l.call.size() == rest.size())
			continue; // strace's word of a signal or an exit
		l.text = rest;
		if (rest.ends_with(UNFINISHED)) {
			l.text.resize(rest.size() - UNFINISHED.size());
			unfinished[pid] = lines.size();
		}
		lines.push_back(std::move(l));
	}
	return lines;
}

// Is pid the program at path, exec'd?  strace has children of its own,
// to learn what the kernel can do, and the program's is strace until exec.
bool running(pid_t pid, const std::string &path)
{
	if (pid <= 0)
		return false;
	std::error_code ec;
	return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == path;
}

// LeakSanitizer cannot look at a traced process: it fails the program
// rather than let it end as it would.
void without_leak_checks(Command &c)
{
	for (std::string &entry : c.env)
		if (entry.starts_with("ASAN_OPTIONS=")) {
			entry += ":detect_leaks=0";
			return;
		}
	c.env.push_back("ASAN_OPTIONS=detect_leaks=0");
}

} // namespace

Held::Held(const Command &command, const HoldAt &at, std::chrono::milliseconds hold)
	: at_(at), path_(std::filesystem::canonical(command.program))
{
	Command c = command;
	c.program = STRACE;
	// The call must be traced for the delay to apply.
	const std::string traced = at.call + (at.recorded.empty() ? "" : "," + at.recorded);
	c.argv = {"strace", "-f", "-qq", "-y", "-o", at.record.empty() ? "/dev/null" : at.record,
		  "-e", "trace=" + traced, "-e",
		  "inject=" + at.call + ":delay_enter=" +
			  std::to_string(std::chrono::microseconds(hold).count()) +
			  ":when=" + std::to_string(at.nth),
		  "--", command.program};
	c.argv.insert(c.argv.end(), command.argv.begin() + (command.argv.empty() ? 0 : 1),
		      command.argv.end());
	without_leak_checks(c);
	strace_ = std::make_unique<Process>(c);
}

Held::~Held() = default;

bool Held::reached()
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
	// strace stops the program briefly at every call it traces; held is
	// what lasts.
	auto since = std::chrono::steady_clock::time_point::max();
	while (std::chrono::steady_clock::now() < deadline) {
		if (strace_->state() == 'Z')
			return false;
		if (!running(program_, path_))
			program_ = child_of(strace_->pid());
		const auto now = std::chrono::steady_clock::now();
		if (program_ > 0 && stopped_at(program_, at_.number)) {
			if (since == std::chrono::steady_clock::time_point::max())
				since = now;
			if (now - since >= std::chrono::milliseconds(50))
				return true;
		} else {
			since = std::chrono::steady_clock::time_point::max();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

bool Held::holding() const
{
	return running(program_, path_) && stopped_at(program_, at_.number);
}

bool Held::kill()
{
	if (!running(program_, path_) || ::kill(program_, SIGKILL) != 0)
		throw std::system_error(errno, std::generic_category(), "kill the held program");
	// A program stopped by its tracer dies only once let go: strace goes,
	// which lets it go, and the kill it has pending then ends it before the
	// call is made.
	strace_->send(SIGKILL);
	return wait_until([&] {
		const std::string stat = read_proc(program_, "stat");
		const auto close = stat.rfind(')');
		return stat.empty() || (close != std::string::npos && close + 2 < stat.size() &&
					stat[close + 2] == 'Z');
	});
}

int Held::threads_held() const
{
	return running(program_, path_) ? held_at(program_, at_.number) : 0;
}

void Held::send(int signo) const
{
	if (!running(program_, path_) || ::kill(program_, signo) != 0)
		throw std::system_error(errno, std::generic_category(), "signal the held program");
	wait_until([&] { return !signal_pending(program_, signo); });
	// Taken from the pending set is not yet handled: a thread the tracer
	// stopped with it may come to its handler after another thread ran the
	// handler of a signal sent next.  The handler's time is given too.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

Result Held::wait()
{
	return strace_->wait();
}

std::string Held::unavailable()
{
	static const std::string why = [] {
		if (::access(STRACE, X_OK) != 0)
			return std::string("strace is not installed");
		Command c;
		c.program = STRACE;
		c.argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=getppid", "-e",
			  "inject=getppid:delay_enter=1000:when=1", "--", "/bin/true"};
		try {
			const Result r = run(c);
			if (r.term_signal == 0 && r.exit_code == 0)
				return std::string();
			return "strace cannot hold a program here: " + describe(r);
		} catch (const std::system_error &e) {
			return std::string("strace cannot hold a program here: ") + e.what();
		}
	}();
	return why;
}

Result run_recorded(const Command &command, const std::string &calls, const std::string &record)
{
	Command c = command;
	c.program = STRACE;
	c.argv = {"strace", "-f", "-qq", "-y", "-o", record, "-e", "trace=" + calls, "--",
		  command.program};
	c.argv.insert(c.argv.end(), command.argv.begin() + (command.argv.empty() ? 0 : 1),
		      command.argv.end());
	without_leak_checks(c);
	return run(c);
}

HoldAt first_call(const Command &command, HoldAt at,
		  const std::function<bool(const std::string &line)> &match)
{
	Scratch dir("vesk-strace");
	const std::string log = dir.file("log");
	run_recorded(command, at.call, log);
	// strace counts the calls of each thread apart.
	std::map<pid_t, int> calls;
	at.nth = 0;
	for (const Line &line : lines_of_record(log)) {
		if (line.call != at.call)
			continue;
		const int n = ++calls[line.pid];
		if (match(line.text)) {
			at.nth = n;
			break;
		}
	}
	return at;
}

std::vector<std::string> recorded_calls(const std::string &record,
					const std::function<bool(const std::string &line)> &match)
{
	std::vector<std::string> found;
	for (const Line &line : lines_of_record(record))
		if (match(line.text))
			found.push_back(line.text);
	return found;
}

Result run_counting_writes(const Command &command, int &writes)
{
	static const char *const calls[] = {"write",	  "writev",	     "pwrite64", "pwritev",
					    "pwritev2", "copy_file_range", "sendfile", "splice"};
	std::string trace = "trace=";
	for (const char *call : calls)
		trace += std::string(call) + (call == calls[std::size(calls) - 1] ? "" : ",");
	Scratch dir("vesk-strace");
	const std::string log = dir.file("log");
	Command c = command;
	c.program = STRACE;
	c.argv = {"strace", "-f", "-qq", "-y", "-o", log, "-e", trace, "--", command.program};
	c.argv.insert(c.argv.end(), command.argv.begin() + (command.argv.empty() ? 0 : 1),
		      command.argv.end());
	without_leak_checks(c);
	Result r = run(c);
	// "PID CALL(FD</path>, ..." a line
	writes = 0;
	std::istringstream lines(read_file_text(log));
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream fields(line);
		pid_t pid;
		std::string call;
		if (!(fields >> pid) || !std::getline(fields >> std::ws, call, '('))
			continue;
		int fd = -1;
		std::string path;
		fields >> fd;
		if (fields.peek() == '<')
			std::getline(fields.ignore(), path, '>');
		if ((call == "write" || call == "writev") && (fd == 1 || fd == 2))
			continue;
		// A coverage build's counters, written as the program ends, and
		// the sanitizers' probes of memory, which go through pipes.
		if (path.ends_with(".gcda") || path.starts_with("pipe:"))
			continue;
		writes++;
	}
	return r;
}

} // namespace support
