// The fixed memory an upgrade streams through, whatever the file's size.
#ifndef VESK_BUFFERS_H
#define VESK_BUFFERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "format/layout.h"

namespace vesk {

// Memory on a boundary of the system's pages: the kernel copies into and
// out of a buffer that starts inside a cache line several times slower.
struct AlignedDelete {
	static constexpr std::size_t ALIGNMENT = 4096;
	void operator()(std::uint8_t *p) const
	{
		::operator delete[](p, std::align_val_t(ALIGNMENT));
	}
};
using AlignedBytes = std::unique_ptr<std::uint8_t[], AlignedDelete>;

class Buffers {
public:
	// A whole number of pages of any size; read and written in one call.
	static constexpr std::size_t IO_SIZE = std::size_t(1) << 20;

	bool allocated() const { return in_ != nullptr; }
	// ENOMEM when the memory is not there.
	int allocate();

	// What is read, what is written, and the last record of a page.
	std::span<std::uint8_t> input() const { return {in_.get(), IO_SIZE}; }
	std::span<std::uint8_t> output() const { return {out_.get(), IO_SIZE}; }
	std::span<std::uint8_t> last_key() const { return {key_.get(), MAX_PAGE_SIZE}; }
	std::span<std::uint8_t> last_value() const { return {value_.get(), MAX_PAGE_SIZE}; }

private:
	AlignedBytes in_, out_, key_, value_;
};

// An environment's buffers, lent to one upgrade at a time; an upgrade that
// finds them lent out uses its handle's (each handle is used by one thread
// at a time), made on its first use and kept, or else buffers of its own.
class BufferPool {
public:
	int allocate() { return buffers_.allocated() ? 0 : buffers_.allocate(); }

	class Lease {
	public:
		Lease() = default;
		Lease(const Lease &) = delete;
		Lease &operator=(const Lease &) = delete;
		~Lease();
		int acquire(BufferPool *pool, BufferPool *spare = nullptr);
		const Buffers &get() const { return *buffers_; }

	private:
		BufferPool *pool_ = nullptr;
		Buffers own_;
		const Buffers *buffers_ = nullptr;
	};

private:
	Buffers buffers_;
	std::atomic<bool> lent_{false};
};

} // namespace vesk

#endif
