#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

namespace support {

namespace {

// Takes its reason from errno, so it must be called before anything else can change that.
[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

struct Pipe {
	Fd read, write;
};

Pipe make_pipe()
{
	int fds[2];
	// Close-on-exec keeps the pipe ends out of the new program; only the copies dup2 makes at 0, 1
	// and 2 stay open across the exec.
	if (::pipe2(fds, O_CLOEXEC) != 0)
		fail("pipe2");
	return {Fd(fds[0]), Fd(fds[1])};
}

Fd open_or_fail(const char *path, int flags)
{
	Fd fd(::open(path, flags | O_CLOEXEC));
	if (!fd)
		fail(path);
	return fd;
}

// The result points into texts, which must outlive it and stay unchanged. It ends with the null
// pointer execve needs, and is built before the fork because the child may not allocate.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
	std::vector<char *> p;
	for (auto &t : texts)
		p.push_back(t.data());
	p.push_back(nullptr);
	return p;
}

// In the child, between fork and exec: async-signal-safe calls only.
bool prepare_child(const Command &c, int in, int out, int err)
{
	if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
		return false;
	for (int signo = 1; signo < NSIG; ++signo)
		std::signal(signo, SIG_DFL); // fails harmlessly for SIGKILL and the like
	for (int signo : c.ignored_signals)
		std::signal(signo, SIG_IGN);
	sigset_t none;
	sigemptyset(&none);
	if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
		return false;
	if (c.file_size_limit) {
		const rlimit limit = {*c.file_size_limit, *c.file_size_limit};
		if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
			return false;
	}
	if (c.open_files_limit) {
		const rlimit limit = {*c.open_files_limit, *c.open_files_limit};
		if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
			return false;
	}
	if (c.user && (setgroups(c.user->groups.size(), c.user->groups.data()) != 0 ||
		       setresgid(c.user->gid, c.user->gid, c.user->gid) != 0 ||
		       setresuid(c.user->uid, c.user->uid, c.user->uid) != 0))
		return false;
	return c.cwd.empty() || ::chdir(c.cwd.c_str()) == 0;
}

// A failure is sent to the parent as the errno value through report.
[[noreturn]] void exec_child(const Command &c, char *const argv[], char *const envp[],
			     int in, int out, int err, int report)
{
	if (prepare_child(c, in, out, err))
		::execve(c.program.c_str(), argv, envp);
	// Still the errno of the step that failed, in prepare_child or in execve itself.
	int code = errno;
	if (::write(report, &code, sizeof code) < 0) {
		// The parent sees an exit status of 127 without a reason.
	}
	::_exit(127);
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

} // namespace

Process::Process(const Command &c)
{
	std::vector<std::string> args = c.argv.empty() ? std::vector{c.program} : c.argv;
	// Nothing is inherited from the test's own environment.
	std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
	if (!c.library_dir.empty())
		env.push_back("LD_LIBRARY_PATH=" + c.library_dir);
	env.insert(env.end(), c.env.begin(), c.env.end());
	std::vector<char *> argv = pointers(args), envp = pointers(env);

	Fd in = open_or_fail("/dev/null", O_RDONLY);
	Pipe out = make_pipe(), err = make_pipe(), report = make_pipe();
	if (c.stdout_to_dev_full)
		out.write = open_or_fail("/dev/full", O_WRONLY);
	// With no reader left anywhere, the child's writes to standard error raise SIGPIPE, or fail
	// with EPIPE where that is ignored.
	if (c.stderr_reader_closed)
		err.read.reset();
	if (c.stderr_to_stdout) {
		// Both streams share one pipe, so their texts arrive in the order written, in out; err
		// stays empty.
		err.write.reset(::fcntl(out.write.get(), F_DUPFD_CLOEXEC, 0));
		err.read.reset();
	}
	if (c.stderr_to_terminal) {
		// The child writes to the terminal's far end; what it wrote is read
		// from the near one, until the child's end is closed (EIO).
		err.read.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
		if (!err.read || ::grantpt(err.read.get()) != 0 || ::unlockpt(err.read.get()) != 0)
			fail("posix_openpt");
		err.write = open_or_fail(::ptsname(err.read.get()), O_RDWR | O_NOCTTY);
	}

	pid_ = ::fork();
	if (pid_ < 0)
		fail("fork");
	if (pid_ == 0)
		exec_child(c, argv.data(), envp.data(), in.get(), out.write.get(),
			   err.write.get(), report.write.get());

	// The parent's copy has to go first, or the read below would never see the end of the pipe. A
	// successful exec closes the child's copy and the read gives 0 bytes; a failed one delivers a
	// whole errno value.
	report.write.reset();
	int code;
	if (::read(report.read.get(), &code, sizeof code) == sizeof code) {
		::waitpid(pid_, nullptr, 0);
		pid_ = -1;
		errno = code;
		fail("cannot run " + c.program);
	}
	if (!c.stdout_to_dev_full)
		out_ = std::move(out.read);
	// The write ends are closed as the local pipes go out of scope, which lets wait() see the end
	// of the output.
	err_ = std::move(err.read);
}

Process::~Process()
{
	if (pid_ > 0) {
		::kill(pid_, SIGKILL);
		::waitpid(pid_, nullptr, 0);
	}
}

void Process::send(int signo) const
{
	if (::kill(pid_, signo) != 0)
		fail("kill");
}

char Process::state() const
{
	std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
	// "PID (COMM) STATE ...", where COMM may itself hold blanks and parentheses.
	auto close = stat.rfind(')');
	// In "12 (a) b) S 1" the last parenthesis is the one before S, two characters on. '?' stands
	// for a file that could not be read or is too short.
	return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool Process::signal_pending(int signo) const
{
	return support::signal_pending(pid_, signo);
}

bool signal_pending(pid_t pid, int signo)
{
	std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
	unsigned long long bit = 1ULL << (signo - 1);
	std::string line;
	while (std::getline(status, line)) {
		if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) {
			unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
			if (mask & bit)
				return true;
		}
	}
	return false;
}

Result Process::wait()
{
	Result result;
	struct Stream {
		Fd &fd;
		std::string &text;
	} streams[] = {{out_, result.out}, {err_, result.err}};

	for (;;) {
		pollfd fds[2];
		nfds_t n = 0;
		Stream *owners[2];
		for (auto &s : streams) {
			if (s.fd) {
				fds[n] = {s.fd.get(), POLLIN, 0};
				owners[n++] = &s;
			}
		}
		if (n == 0)
			break;
		if (::poll(fds, n, -1) < 0) {
			if (errno == EINTR)
				continue;
			fail("poll");
		}
		for (nfds_t i = 0; i < n; ++i) {
			if (fds[i].revents == 0)
				continue;
			char buf[4096];
			ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
			if (got > 0)
				owners[i]->text.append(buf, got);
			else if (got == 0 || errno != EINTR)
				owners[i]->fd.reset();
		}
	}

	int status;
	struct rusage usage;
	while (::wait4(pid_, &status, 0, &usage) < 0)
		if (errno != EINTR)
			fail("wait4");
	pid_ = -1;
	result.peak_rss_kib = usage.ru_maxrss;
	if (WIFSIGNALED(status))
		result.term_signal = WTERMSIG(status);
	else
		result.exit_code = WEXITSTATUS(status);
	return result;
}

Result run(const Command &command)
{
	return Process(command).wait();
}

std::string system_program(const std::string &name)
{
	for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/", "/usr/lib/openssh/"}) {
		std::string path = dir + name;
		if (::access(path.c_str(), X_OK) == 0)
			return path;
	}
	return "";
}

std::string run_system(const std::string &name, std::vector<std::string> args,
		       std::string *out)
{
	Command c;
	c.program = system_program(name);
	if (c.program.empty())
		return name + " is not installed";
	args.insert(args.begin(), name);
	c.argv = std::move(args);
	try {
		Result r = run(c);
		if (out != nullptr)
			*out = r.out;
		if (r.term_signal == 0 && r.exit_code == 0)
			return "";
		return name + " failed: " + describe(r);
	} catch (const std::system_error &e) {
		return e.what();
	}
}

bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
	auto deadline = std::chrono::steady_clock::now() + timeout;
	while (!done()) {
		// Asked once more after the deadline, in case it came true while this thread slept.
		if (std::chrono::steady_clock::now() >= deadline)
			return done();
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return true;
}

std::string this_process()
{
	std::string name;
	std::getline(std::ifstream("/proc/self/comm"), name);
	return "process " + std::to_string(::getpid()) + " (" + name + ")";
}

std::string describe(const Result &r)
{
	std::string how = r.term_signal != 0
		? "killed by signal " + std::to_string(r.term_signal) + " (" +
		      strsignal(r.term_signal) + ")"
		: "exit status " + std::to_string(r.exit_code);
	return how + "\nstdout: \"" + r.out + "\"\nstderr: \"" + r.err + "\"";
}

#ifdef VESK_COVERAGE
extern "C" void __gcov_dump();
#endif

int as_user(const User &user, const std::function<int()> &fn, std::string &why)
{
	why.clear();
	if (::geteuid() != 0) {
		why = "switching users needs root";
		return -1;
	}
	std::fflush(nullptr);
	const pid_t pid = ::fork();
	if (pid < 0) {
		why = std::string("fork: ") + std::strerror(errno);
		return -1;
	}
	if (pid == 0) {
		if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
		    ::setresgid(user.gid, user.gid, user.gid) != 0 ||
		    ::setresuid(user.uid, user.uid, user.uid) != 0)
			::_exit(255);
		end_child(fn() & 0xff);
	}
	int status = 0;
	if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
		why = "the child as uid " + std::to_string(user.uid) + " did not end by itself";
		return -1;
	}
	if (WEXITSTATUS(status) == 255) {
		why = "the child could not become uid " + std::to_string(user.uid);
		return -1;
	}
	return WEXITSTATUS(status);
}

// Ends without exit handlers, static destructors or a flush of stdio buffers, which the child only
// has as copies of the parent's.
void end_child(int status)
{
#ifdef VESK_COVERAGE
	// The fork gave the child counts of its own, from zero: none is counted
	// twice.
	__gcov_dump();
#endif
	::_exit(status);
}

} // namespace support
