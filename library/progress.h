// The progress of one upgrade or check, handed to the caller's function
// (vesk_db_set_progress) now and then.
#ifndef VESK_PROGRESS_H
#define VESK_PROGRESS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "vesk.h"

namespace vesk {

class Progress {
public:
	Progress() = default;
	// stop, where given, is the caller's word that the work stop
	// (vesk_db_interrupt), looked at wherever the watch may be.
	Progress(vesk_progress_fn *fn, void *arg, const std::atomic<bool> *stop = nullptr)
		: fn_(fn), arg_(arg), stop_(stop)
	{
	}

	// The bytes of the original there are to do.
	void start(std::uint64_t total);
	// done of them are done: the caller hears of it where 64 MiB more are
	// done, or 100 ms have passed, since it last heard, and the watch is
	// looked at then, whether or not the caller listens; the code the watch
	// gives, where not 0, stops the work.  A stop asked for stops it at
	// once, EINTR.
	int advance(std::uint64_t done);
	// For work that is none of the caller's bytes (a sum read before or
	// after them, the instant before the swap): the watch alone, now and
	// then, the caller told nothing; a stop asked for, at once.
	int look();
	// What is looked at as the work goes: a writer that came meanwhile.
	// Its detail is where a stop says why it stopped, and what was being
	// done then (doing()).
	void watch(std::string &detail, std::function<int()> look = nullptr)
	{
		detail_ = &detail;
		watch_ = std::move(look);
	}
	void unwatch()
	{
		detail_ = nullptr;
		watch_ = nullptr;
	}
	// "while copying the data pages of NAME": where a stop would find it.
	void doing(std::string what) { doing_ = std::move(what); }
	// All are done.
	void finish();

private:
	static constexpr std::uint64_t STEP = std::uint64_t(64) << 20;
	static constexpr std::int64_t INTERVAL_NS = 100'000'000;

	void tell(std::uint64_t done);
	bool due(std::uint64_t done) const;
	int stopped();

	vesk_progress_fn *fn_ = nullptr;
	void *arg_ = nullptr;
	const std::atomic<bool> *stop_ = nullptr;
	std::string *detail_ = nullptr;
	std::string doing_;
	std::function<int()> watch_;
	std::uint64_t total_ = 0, told_ = 0;
	std::int64_t told_at_ = 0, looked_at_ = 0; // CLOCK_MONOTONIC, ns
};

} // namespace vesk

#endif
