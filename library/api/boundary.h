// The C interface as the library defines it: only these names are exported
// from the shared object (everything else is hidden).
#ifndef VESK_API_BOUNDARY_H
#define VESK_API_BOUNDARY_H

#pragma GCC visibility push(default)
#include "vesk.h"
#pragma GCC visibility pop

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "api/report.h"

namespace vesk {

// Nothing may be thrown across the C boundary.
template <class F> int guarded(F f) noexcept
{
	try {
		return f();
	} catch (const std::bad_alloc &) {
		return ENOMEM;
	} catch (...) {
		return EIO;
	}
}

// A handle's call that can fail: its outcome, and what it was doing when
// it failed, are kept for the handle's next report.
template <class F> int noted(Reporter &reporter, F f) noexcept
{
	std::string detail;
	const int code = guarded([&] { return f(detail); });
	reporter.note(code, code != 0 ? std::move(detail) : std::string());
	return code;
}

} // namespace vesk

#endif
