// The seam of the ordinary build: real system calls.
#include "fs/io.h"

namespace vesk {

Io &default_io()
{
	return posix_io();
}

} // namespace vesk
