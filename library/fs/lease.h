// A read lease on the original: the kernel refuses it while anyone has the
// file open for writing, and breaks it at the first open for writing made
// while it is held, so that a writer holding the file open is never lost
// to the swap.
#ifndef VESK_FS_LEASE_H
#define VESK_FS_LEASE_H

#include <sys/stat.h>

#include <string>

namespace vesk {

class Lease {
public:
	Lease() = default;
	Lease(const Lease &) = delete;
	Lease &operator=(const Lease &) = delete;
	// A lease moved onto is let go first, through its descriptor, which
	// must still be open then.
	Lease(Lease &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	Lease &operator=(Lease &&other) noexcept
	{
		if (this != &other) {
			let_go();
			fd_ = other.fd_;
			other.fd_ = -1;
		}
		return *this;
	}
	~Lease() { let_go(); }

	// Takes a read lease through fd (read-only) on the file st is of,
	// named base.  A file open for writing is VESK_LOCKED, detail naming
	// the writer where /proc shows it; where the kernel gives no lease
	// (another user's file without CAP_LEASE, a file system without
	// leases) it is 0 and none is held.
	int take(int fd, const struct stat &st, const std::string &base, std::string &detail);
	bool held() const { return fd_ >= 0; }

	// VESK_CHANGED where an open for writing broke the lease since it was
	// taken, having let it go at once so that the open goes on; 0 where
	// none is held.
	int kept(const std::string &base, std::string &detail) const;

	void let_go();

private:
	int fd_ = -1;
};

} // namespace vesk

#endif
