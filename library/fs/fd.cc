#include "fs/fd.h"

#include "fs/io.h"

namespace vesk {

Fd &Fd::operator=(Fd &&other) noexcept
{
	if (this != &other) {
		reset();
		fd_ = other.release();
	}
	return *this;
}

Fd::~Fd()
{
	reset();
}

int Fd::release()
{
	int fd = fd_;
	fd_ = -1;
	return fd;
}

// Linux frees the descriptor even when close fails, so a failure is neither
// retried nor reported: whatever mattered was flushed by fsync before.
void Fd::reset()
{
	if (fd_ >= 0)
		io().close(fd_);
	fd_ = -1;
}

} // namespace vesk
