#include "buffers.h"

#include <cerrno>
#include <new>

namespace vesk {

static AlignedBytes aligned(std::size_t size)
{
	return AlignedBytes(static_cast<std::uint8_t *>(::operator new[](
		size, std::align_val_t(AlignedDelete::ALIGNMENT), std::nothrow)));
}

int Buffers::allocate()
{
	in_ = aligned(IO_SIZE);
	out_ = aligned(IO_SIZE);
	key_ = aligned(MAX_PAGE_SIZE);
	value_ = aligned(MAX_PAGE_SIZE);
	if (in_ && out_ && key_ && value_)
		return 0;
	in_.reset();
	out_.reset();
	key_.reset();
	value_.reset();
	return ENOMEM;
}

int BufferPool::Lease::acquire(BufferPool *pool, BufferPool *spare)
{
	for (BufferPool *p : {pool, spare}) {
		if (p == nullptr || p->lent_.exchange(true))
			continue;
		// Set up on first use where the open did not ask for it.
		if (int code = p->allocate()) {
			p->lent_.store(false);
			return code;
		}
		pool_ = p;
		buffers_ = &p->buffers_;
		return 0;
	}
	if (int code = own_.allocate())
		return code;
	buffers_ = &own_;
	return 0;
}

BufferPool::Lease::~Lease()
{
	if (pool_ != nullptr)
		pool_->lent_.store(false);
}

} // namespace vesk
