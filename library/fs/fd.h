// An open file descriptor, closed when it goes.
#ifndef VESK_FS_FD_H
#define VESK_FS_FD_H

namespace vesk {

class Fd {
public:
	Fd() = default;
	explicit Fd(int fd) : fd_(fd) {}
	Fd(Fd &&other) noexcept : fd_(other.release()) {}
	Fd &operator=(Fd &&other) noexcept;
	Fd(const Fd &) = delete;
	Fd &operator=(const Fd &) = delete;
	~Fd();

	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	int release();
	void reset();

private:
	int fd_ = -1;
};

} // namespace vesk

#endif
