#include "run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "lines.h"
#include "vesk.h"
#include "walk.h"

const char *progname = "vesk_upgrade_tree";

namespace {

using Clock = std::chrono::steady_clock;

// The open-flag words of vesk_upgrade's two attempts: join the environment
// recorded in home; failing that, a private one with a page buffer.
constexpr std::uint32_t ENV_OPEN_FIRST_FLAGS = VESK_ENV_JOIN | VESK_HOME_FROM_ENV;
constexpr std::uint32_t ENV_OPEN_RETRY_FLAGS =
	VESK_ENV_PRIVATE | VESK_PAGE_BUFFER | VESK_HOME_FROM_ENV | VESK_CREATE;

// The monitor wakes this often: to see a signal, and to redraw the
// progress line, at most ten times a second.
constexpr auto TICK = std::chrono::milliseconds(100);

extern "C" void on_progress(void *arg, std::uint64_t done, std::uint64_t)
{
	static_cast<std::atomic<std::uint64_t> *>(arg)->store(done, std::memory_order_relaxed);
}

std::string signal_name(int signo)
{
	const char *abbrev = sigabbrev_np(signo);
	return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(signo);
}

class Run {
public:
	Run(const RunOptions &o, vesk_env *env) : o_(o), env_(env) {}
	int go();

private:
	bool stop_if_interrupted();
	void halt_if_asked_again();
	void monitor();
	void worker(vesk_db *db, std::atomic<std::uint64_t> &in_hand_bytes);
	void record(const Found &file, const Done &done, bool was_in_hand = false);
	void write_out(const std::string &text);
	void draw_progress();
	void clear_progress();
	double seconds() const
	{
		return std::chrono::duration<double>(Clock::now() - start_).count();
	}

	const RunOptions &o_;
	vesk_env *env_;
	const Clock::time_point start_ = Clock::now();
	std::vector<Found> found_;
	std::uint64_t files_ = 0, bytes_ = 0; // the database files found, and their bytes

	// Guarded by mutex_: which file is next, how many are in hand, whether
	// the run is stopping, what is on standard output and error.
	std::mutex mutex_;
	std::condition_variable wake_;
	std::size_t next_ = 0;
	unsigned in_hand_ = 0;
	bool stopping_ = false, told_stopping_ = false, finished_ = false;
	std::string signal_name_, stop_reason_;
	unsigned in_hand_when_stopped_ = 0;
	// A second signal: the files in hand are stopped where they are.
	bool halting_ = false, told_halting_ = false;
	std::string halt_signal_name_;
	unsigned in_hand_when_halted_ = 0;
	const std::vector<vesk_db *> *handles_ = nullptr;
	Totals totals_;
	bool trouble_ = false;
	int output_error_ = 0; // the errno value of a failed write
	std::uint64_t files_done_ = 0, bytes_done_ = 0;
	bool progress_ = false, progress_shown_ = false, stdout_on_terminal_ = false;
	Clock::time_point progress_drawn_;
	std::vector<std::atomic<std::uint64_t>> *in_hand_bytes_ = nullptr;
};

void Run::write_out(const std::string &text)
{
	if (o_.output == Output::quiet || text.empty())
		return;
	if (progress_shown_ && stdout_on_terminal_)
		clear_progress();
	if ((std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
	     std::fflush(stdout) != 0) &&
	    output_error_ == 0)
		output_error_ = errno;
}

void Run::clear_progress()
{
	std::fputs("\r\033[K", stderr);
	std::fflush(stderr);
	progress_shown_ = false;
}

void Run::draw_progress()
{
	if (files_ == 0)
		return;
	std::uint64_t bytes = bytes_done_;
	if (in_hand_bytes_ != nullptr)
		for (const auto &b : *in_hand_bytes_)
			bytes += b.load(std::memory_order_relaxed);
	// Whatever woke the monitor, at most once a tick.
	const auto now = Clock::now();
	if (progress_drawn_ != Clock::time_point() && now - progress_drawn_ < TICK)
		return;
	progress_drawn_ = now;
	const std::string text = progress_text(files_done_, files_, bytes, bytes_, seconds());
	std::fprintf(stderr, "\r%s\033[K", text.c_str());
	std::fflush(stderr);
	progress_shown_ = true;
}

// With the lock held: the run stops at the first look that sees a signal,
// and counts the files it then has in hand.  Workers look before each
// file, so that none is begun after the signal.
bool Run::stop_if_interrupted()
{
	if (!stopping_ && interrupt_requested()) {
		stopping_ = true;
		// The one that stopped it, though a second came before this look.
		signal_name_ = signal_name(first_caught_signal);
		stop_reason_ = "stopped by " + signal_name_;
		in_hand_when_stopped_ = in_hand_;
		wake_.notify_all();
	}
	return stopping_;
}

// With the lock held: once a second signal came, each file in hand is
// stopped at its next step through its handle.  Asked again at each look,
// since a stop lasts only as long as the call it found, and a file's work
// may be more than one call.
void Run::halt_if_asked_again()
{
	if (!stopping_ || interrupts_caught < 2)
		return;
	if (!halting_) {
		halting_ = true;
		halt_signal_name_ = signal_name(caught_signal);
		in_hand_when_halted_ = in_hand_;
	}
	if (handles_ != nullptr)
		for (vesk_db *db : *handles_)
			vesk_db_interrupt(db);
}

// Says what the run does about a signal, from a thread of its own rather
// than the handler, and redraws the progress line.
void Run::monitor()
{
	std::unique_lock lock(mutex_);
	for (;;) {
		stop_if_interrupted();
		halt_if_asked_again();
		if (stopping_ && !told_stopping_) {
			told_stopping_ = true;
			if (o_.output != Output::quiet) {
				if (progress_shown_)
					clear_progress();
				const unsigned n = in_hand_when_stopped_;
				const char *name = signal_name_.c_str();
				if (n == 0)
					std::fprintf(stderr, "%s: %s: stopping\n", progname, name);
				else
					std::fprintf(stderr,
						     "%s: %s: finishing %u file%s, then stopping\n",
						     progname, name, n, n == 1 ? "" : "s");
				std::fflush(stderr);
			}
		}
		if (halting_ && !told_halting_) {
			told_halting_ = true;
			if (o_.output != Output::quiet) {
				if (progress_shown_)
					clear_progress();
				const unsigned n = in_hand_when_halted_;
				const char *name = halt_signal_name_.c_str();
				if (n == 0)
					std::fprintf(stderr, "%s: %s: stopping\n", progname, name);
				else
					std::fprintf(stderr, "%s: %s: stopping the %u file%s in hand\n",
						     progname, name, n, n == 1 ? "" : "s");
				std::fflush(stderr);
			}
		}
		if (finished_)
			return;
		if (progress_)
			draw_progress();
		wake_.wait_for(lock, TICK);
	}
}

// Writes the file's lines whole, and counts it done.
void Run::record(const Found &file, const Done &done, bool was_in_hand)
{
	std::string text;
	if (o_.output == Output::json)
		text = json_line(file, done);
	else
		text = text_lines(file, done, o_.plan, o_.verbose);
	std::lock_guard lock(mutex_);
	// A signal that came while this file was in hand counts it as such.
	stop_if_interrupted();
	totals_.add(std::size_t(&file - found_.data()), file, done);
	if (done.outcome == Outcome::refused)
		trouble_ = true;
	for (const Leftover &left : done.leftovers)
		if (leftover_needs_person(left))
			trouble_ = true;
	if (file.kind == Found::Kind::database) {
		files_done_++;
		bytes_done_ += file.size;
	}
	if (was_in_hand)
		in_hand_--;
	write_out(text);
}

void Run::worker(vesk_db *db, std::atomic<std::uint64_t> &in_hand_bytes)
{
	vesk_db_set_progress(db, on_progress, &in_hand_bytes);
	for (;;) {
		std::size_t i;
		{
			std::lock_guard lock(mutex_);
			if (stop_if_interrupted() || next_ >= found_.size())
				return;
			i = next_++;
			if (found_[i].kind == Found::Kind::database)
				in_hand_++;
		}
		const Found &file = found_[i];
		if (file.kind != Found::Kind::database) {
			record(file, from_walk(file));
			continue;
		}
		const Done done = work_on(db, file, o_.plan, o_.sorted,
					  o_.drop_hidden ? VESK_UPGRADE_DROP_HIDDEN : 0, o_.verify);
		in_hand_bytes = 0;
		record(file, done, true);
	}
}

int Run::go()
{
	progress_ = o_.output != Output::quiet && ::isatty(STDERR_FILENO);
	stdout_on_terminal_ = ::isatty(STDOUT_FILENO);
	std::thread monitor_thread(&Run::monitor, this);

	WalkOptions walk_options;
	walk_options.cross_devices = o_.cross_devices;
	if (o_.home != nullptr)
		walk_options.home = o_.home;
	else if (const char *home = std::getenv("VESK_HOME"))
		walk_options.home = home;
	else
		walk_options.home = ".";
	walk_options.stopped = [this]() {
		std::lock_guard lock(mutex_);
		stop_if_interrupted();
		return stop_reason_;
	};
	found_ = walk(o_.names, walk_options);
	std::size_t databases = 0;
	for (const Found &f : found_) {
		if (f.kind == Found::Kind::database) {
			databases++;
			bytes_ += f.size;
		}
	}

	// A handle for each thread, all made before any starts: a run that
	// cannot have them all begins no file.
	const std::size_t threads = std::clamp<std::size_t>(databases, 1, o_.jobs);
	std::vector<vesk_db *> handles;
	int status = 0;
	for (std::size_t t = 0; t < threads; t++) {
		vesk_db *db;
		if (int code = vesk_create(&db, env_, 0)) {
			std::fprintf(stderr, "%s: vesk_create: %s\n", progname,
				     vesk_strerror(code));
			status = 1;
			break;
		}
		vesk_db_set_error_stream(db, stderr);
		vesk_db_set_error_prefix(db, progname);
		handles.push_back(db);
	}
	std::vector<std::atomic<std::uint64_t>> in_hand_bytes(handles.size());
	{
		std::lock_guard lock(mutex_);
		files_ = databases;
		in_hand_bytes_ = &in_hand_bytes;
		handles_ = &handles;
		if (status != 0)
			next_ = found_.size(); // nothing is begun
		else if (progress_)
			draw_progress(); // at once, then at each tick
	}
	std::vector<std::thread> workers;
	if (status == 0)
		for (std::size_t t = 0; t < handles.size(); t++)
			workers.emplace_back(&Run::worker, this, handles[t],
					     std::ref(in_hand_bytes[t]));
	for (auto &w : workers)
		w.join();

	// What was not begun is listed, in the walk's order.
	std::string reason;
	{
		std::lock_guard lock(mutex_);
		reason = "not begun, " + (stop_reason_.empty() ? "stopping" : stop_reason_);
	}
	for (std::size_t i = next_; i < found_.size() && status == 0; i++)
		record(found_[i], found_[i].kind == Found::Kind::database ? not_begun(reason)
									  : from_walk(found_[i]));
	{
		std::lock_guard lock(mutex_);
		finished_ = true;
		in_hand_bytes_ = nullptr;
		handles_ = nullptr;
	}
	wake_.notify_all();
	monitor_thread.join();
	for (vesk_db *db : handles)
		vesk_db_close(db, 0);

	std::lock_guard lock(mutex_);
	if (progress_shown_)
		clear_progress();
	if (status == 0) {
		write_out(o_.output == Output::json ? json_summary(totals_, seconds(), o_.plan)
						    : text_summary(totals_, seconds(), o_.plan));
		status = trouble_ ? 1 : 0;
	}
	if (output_error_ != 0) {
		std::fprintf(stderr, "%s: standard output: %s\n", progname,
			     std::strerror(output_error_));
		status = 1;
	}
	return status;
}

// Configured, opened as vesk_upgrade opens it, then used by the run.
int use_environment(vesk_env *env, const RunOptions &o)
{
	vesk_env_set_error_stream(env, stderr);
	vesk_env_set_error_prefix(env, progname);
	if (o.no_locking) {
		if (int code = vesk_env_set_mutexlocks(env, 0)) {
			vesk_env_report_error(env, code, "set_mutexlocks");
			return 1;
		}
	}
	// Only the second attempt's failure means anything to the user.
	if (vesk_env_open(env, o.home, ENV_OPEN_FIRST_FLAGS, 0) != 0) {
		if (int code = vesk_env_open(env, o.home, ENV_OPEN_RETRY_FLAGS, 0)) {
			vesk_env_report_error(env, code, "open");
			return 1;
		}
	}
	Run run(o, env);
	return run.go();
}

} // namespace

int run_tree(const RunOptions &options)
{
	vesk_env *env;
	if (int code = vesk_env_create(&env, 0)) {
		std::fprintf(stderr, "%s: vesk_env_create: %s\n", progname, vesk_strerror(code));
		return 1;
	}
	int status = use_environment(env, options);
	if (int code = vesk_env_close(env, 0)) {
		std::fprintf(stderr, "%s: vesk_env_close: %s\n", progname, vesk_strerror(code));
		status = 1;
	}
	return status;
}
