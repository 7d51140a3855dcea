// The C interface as the library defines it: only these names are exported
// from the shared object (everything else is hidden).
#ifndef VESK_API_BOUNDARY_H
#define VESK_API_BOUNDARY_H

#pragma GCC visibility push(default)
#include "vesk.h"
#pragma GCC visibility pop

#include <cerrno>
#include <new>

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

} // namespace vesk

#endif
