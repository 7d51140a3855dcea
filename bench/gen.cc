// vesk_benchgen: writes format 1 or 2 database files of any size for the
// benchmark, streaming through one buffer so that a file of many GiB never
// sits in memory.  Written from the file format alone, with zlib's CRC-32,
// so that it shares no code with the library it feeds.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// main accepts only powers of two from 512 to 65536 as page size, so the buffer holds a whole
// number of pages (256 of 4096 bytes) and Writer::write can wait for it to be exactly full.
constexpr std::size_t BUFFER_SIZE = std::size_t(1) << 20;

[[noreturn]] void die(const std::string &what)
{
	std::fprintf(stderr, "vesk_benchgen: %s: %s\n", what.c_str(), std::strerror(errno));
	std::exit(1);
}

[[noreturn]] void usage()
{
	std::fputs("usage: vesk_benchgen -v 1|2 [-p page_size] -s bytes FILE\n"
		   "       vesk_benchgen -v 1|2 [-p page_size] -s bytes -n count DIR\n"
		   "bytes may end in K, M or G; the size is rounded down to whole pages.\n"
		   "With -n, DIR gets count files f00000.vesk, f00001.vesk, ...\n",
		   stderr);
	std::exit(2);
}

std::uint64_t parse_size(const char *text)
{
	char *end;
	std::uint64_t v = std::strtoull(text, &end, 10);
	if (end == text)
		usage();
	// One suffix letter is consumed, so 64K gives 64 << 10 = 65536, while 4KB leaves its B for the
	// test below to refuse.
	switch (*end) {
	case 'K': v <<= 10; end++; break;
	case 'M': v <<= 20; end++; break;
	case 'G': v <<= 30; end++; break;
	default: break;
	}
	if (*end != '\0')
		usage();
	return v;
}

void put16(std::uint8_t *p, std::uint16_t v)
{
	p[0] = static_cast<std::uint8_t>(v);
	p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
	for (int i = 0; i < 4; i++)
		p[i] = static_cast<std::uint8_t>(v >> 8 * i);
}

void put64(std::uint8_t *p, std::uint64_t v)
{
	put32(p, static_cast<std::uint32_t>(v));
	put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// CRC-32 of a page with its 4 checksum bytes, still zero, read as they are.
std::uint32_t checksum(const std::uint8_t *page, std::size_t len)
{
	return static_cast<std::uint32_t>(
		crc32(0L, page, static_cast<uInt>(len)));
}

class Rng {
public:
	// A state of zero would stay zero through every shift and xor; the + 1 keeps seed 0 from
	// starting there. Equal seeds give equal sequences.
	explicit Rng(std::uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ULL + 1) {}
	std::uint64_t next()
	{
		s_ ^= s_ << 13;
		s_ ^= s_ >> 7;
		s_ ^= s_ << 17;
		return s_;
	}

private:
	std::uint64_t s_;
};

// Records in key order: 16-byte keys "k" and a 15-digit counter, values of
// 16 to 112 pseudo-random bytes, so pages hold a few dozen records each and
// the format 1 rewrite does real per-record work.
class Writer {
public:
	// A data page header has the index in 4 bytes, the record count in 2 and the bytes used in 2;
	// format 2 adds 4 for the checksum.
	Writer(std::uint32_t version, std::uint32_t page_size)
		: version_(version), page_size_(page_size),
		  header_(version == 1 ? 8 : 12), buf_(BUFFER_SIZE)
	{
	}

	void write(const std::string &path, std::uint32_t page_count, std::uint64_t seed)
	{
		int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		if (fd < 0)
			die(path);
		Rng rng(seed);
		std::uint64_t records = 0, key = 0;
		std::size_t filled = 0;
		// Page 0 is left for the meta page. With page_count 1 the loop does not run and the file
		// is the meta page alone.
		off_t off = page_size_;
		for (std::uint32_t index = 1; index < page_count; index++) {
			std::uint8_t *page = buf_.data() + filled;
			std::memset(page, 0, page_size_);
			std::size_t used = 0;
			std::uint16_t count = 0;
			for (;;) {
				// A record takes 36 to 132 bytes: two 2-byte lengths, the key and the value. The
				// first that does not fit ends the page before it takes a key, so the counter has
				// no gaps. Even a 512-byte page holds three, since 3 * 132 = 396.
				std::size_t value_len = 16 + rng.next() % 97;
				std::size_t len = 4 + 16 + value_len;
				if (header_ + used + len > page_size_)
					break;
				std::uint8_t *e = page + header_ + used;
				put16(e, 16);
				put16(e + 2, static_cast<std::uint16_t>(value_len));
				// The 17 includes the terminating NUL, which lands on the first value byte at e +
				// 20, so the value must be copied after the key. Zero padding makes byte order
				// follow the counter.
				std::snprintf(reinterpret_cast<char *>(e + 4), 17, "k%015llu",
					      static_cast<unsigned long long>(key++));
				for (std::size_t i = 0; i < value_len; i += 8) {
					std::uint64_t r = rng.next();
					std::memcpy(e + 20 + i, &r, std::min<std::size_t>(8, value_len - i));
				}
				used += len;
				count++;
			}
			put32(page, index);
			put16(page + 4, count);
			put16(page + 6, static_cast<std::uint16_t>(used));
			// Computed last, as the sum covers the index, count and used fields set above.
			if (version_ == 2)
				put32(page + 8, checksum(page, page_size_));
			records += count;
			filled += page_size_;
			if (filled == buf_.size()) {
				flush(fd, path, filled, off);
				filled = 0;
			}
		}
		flush(fd, path, filled, off);

		// The meta page last, once the record count is known.
		std::uint8_t *meta = buf_.data();
		// The flush above has emptied the buffer, so its front is reused; without the clearing,
		// bytes of an old data page would end up in the meta page.
		std::memset(meta, 0, page_size_);
		std::memcpy(meta, "VESK", 4);
		put32(meta + 4, version_);
		put32(meta + 8, page_size_);
		put32(meta + 12, page_count);
		put64(meta + 16, records);
		if (version_ == 2)
			put32(meta + 28, checksum(meta, page_size_));
		if (::pwrite(fd, meta, page_size_, 0) != static_cast<ssize_t>(page_size_))
			die(path);
		if (::close(fd) != 0)
			die(path);
	}

private:
	void flush(int fd, const std::string &path, std::size_t len, off_t &off)
	{
		std::size_t done = 0;
		// pwrite may write less than asked, so the loop goes on from done. A len of 0 writes
		// nothing and leaves off alone.
		while (done < len) {
			ssize_t n = ::pwrite(fd, buf_.data() + done, len - done,
					     off + static_cast<off_t>(done));
			if (n <= 0)
				die(path);
			done += static_cast<std::size_t>(n);
		}
		off += static_cast<off_t>(len);
	}

	std::uint32_t version_, page_size_;
	std::size_t header_;
	std::vector<std::uint8_t> buf_;
};

} // namespace

int main(int argc, char *argv[])
{
	std::uint32_t version = 0, page_size = 4096;
	std::uint64_t size = 0;
	long count = -1;
	int c;
	while ((c = getopt(argc, argv, "v:p:s:n:")) != -1) {
		switch (c) {
		case 'v': version = static_cast<std::uint32_t>(std::atoi(optarg)); break;
		case 'p': page_size = static_cast<std::uint32_t>(parse_size(optarg)); break;
		case 's': size = parse_size(optarg); break;
		case 'n': count = std::atol(optarg); break;
		default: usage();
		}
	}
	if (optind + 1 != argc || (version != 1 && version != 2) || page_size < 512 ||
	    page_size > 65536 || (page_size & (page_size - 1)) != 0 || count == 0)
		usage();
	// 10000 bytes at 4096 a page make 2 pages. The upper bound holds because the format stores the
	// page index and page count in 32 bits.
	std::uint64_t pages = size / page_size;
	if (pages < 1 || pages > UINT32_MAX)
		usage();

	Writer writer(version, page_size);
	std::string target = argv[optind];
	if (count < 0) {
		writer.write(target, static_cast<std::uint32_t>(pages), 1);
		return 0;
	}
	for (long i = 0; i < count; i++) {
		char name[32];
		std::snprintf(name, sizeof name, "/f%05ld.vesk", i);
		// Seeds start at 1, so the first file equals what a run without -n writes, and later ones
		// get other values; keys restart at 0 in each.
		writer.write(target + name, static_cast<std::uint32_t>(pages),
			     static_cast<std::uint64_t>(i) + 1);
	}
	return 0;
}
