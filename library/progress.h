// The progress of one upgrade or check, handed to the caller's function
// (vesk_db_set_progress) now and then.
#ifndef VESK_PROGRESS_H
#define VESK_PROGRESS_H

#include <cstdint>
#include <functional>

#include "vesk.h"

namespace vesk {

class Progress {
public:
	Progress() = default;
	Progress(vesk_progress_fn *fn, void *arg) : fn_(fn), arg_(arg) {}

	// The bytes of the original there are to do.
	void start(std::uint64_t total);
	// done of them are done: the caller hears of it where 64 MiB more are
	// done, or 100 ms have passed, since it last heard, and the watch is
	// looked at then, whether or not the caller listens; the code the watch
	// gives, where not 0, stops the work.
	int advance(std::uint64_t done);
	// For work that is none of the caller's bytes (a sum read before or
	// after them): the watch alone, now and then, the caller told nothing.
	int look();
	// What is looked at as the work goes: a writer that came meanwhile.
	void watch(std::function<int()> look) { watch_ = std::move(look); }
	// All are done.
	void finish();

private:
	static constexpr std::uint64_t STEP = std::uint64_t(64) << 20;
	static constexpr std::int64_t INTERVAL_NS = 100'000'000;

	void tell(std::uint64_t done);
	bool due(std::uint64_t done) const;

	vesk_progress_fn *fn_ = nullptr;
	void *arg_ = nullptr;
	std::function<int()> watch_;
	std::uint64_t total_ = 0, told_ = 0;
	std::int64_t told_at_ = 0, looked_at_ = 0; // CLOCK_MONOTONIC, ns
};

} // namespace vesk

#endif
