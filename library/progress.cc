#include "progress.h"

#include <time.h>

#include <cerrno>

namespace vesk {
namespace {

std::int64_t now_ns()
{
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

void Progress::start(std::uint64_t total)
{
	total_ = total;
	told_ = 0;
	if (fn_ != nullptr || watch_)
		told_at_ = now_ns();
}

bool Progress::due(std::uint64_t done) const
{
	return done - told_ >= STEP || now_ns() - told_at_ >= INTERVAL_NS;
}

int Progress::stopped()
{
	if (stop_ == nullptr || detail_ == nullptr || !stop_->load())
		return 0;
	*detail_ = "stopped " + doing_;
	return EINTR;
}

int Progress::advance(std::uint64_t done)
{
	if (int code = stopped())
		return code;
	if ((fn_ == nullptr && !watch_) || !due(done))
		return 0;
	if (fn_ != nullptr) {
		tell(done);
	} else {
		told_ = done;
		told_at_ = now_ns();
	}
	return watch_ ? watch_() : 0;
}

int Progress::look()
{
	if (int code = stopped())
		return code;
	if (!watch_)
		return 0;
	const std::int64_t now = now_ns();
	if (now - looked_at_ < INTERVAL_NS)
		return 0;
	looked_at_ = now;
	return watch_();
}

void Progress::finish()
{
	if (fn_ != nullptr)
		tell(total_);
}

void Progress::tell(std::uint64_t done)
{
	told_ = done;
	told_at_ = now_ns();
	fn_(arg_, done, total_);
}

} // namespace vesk
