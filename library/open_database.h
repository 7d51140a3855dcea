// The database file an upgrade or a check reads: opened as open_file()
// opens it, and its meta page read and checked as every reader must.
#ifndef VESK_OPEN_DATABASE_H
#define VESK_OPEN_DATABASE_H

#include <cstdint>
#include <span>
#include <string>

#include "format/meta.h"
#include "fs/content.h"
#include "fs/open_file.h"
#include "fs/sys.h"
#include "progress.h"

namespace vesk {

// head takes the file's first bytes, up to the largest meta page
// (MAX_PAGE_SIZE, which it must hold); detail and keep_atime as open_file's.
int open_database(const Name &name, unsigned hold, std::span<std::uint8_t> head,
		  OpenedFile &out, Meta &meta, std::string &detail, bool keep_atime = false);

// The unit the file system of in holds it in.
inline off_t block_of(const OpenedFile &in)
{
	return in.st.st_blksize > 0 ? in.st.st_blksize : 4096;
}

// What scan_data_pages() reads in with; a failed read says so in detail,
// progress hears of each one that succeeds (and stops it, where its watch
// says so), and sum, where given, takes
// the bytes in.
inline auto reader_of(const OpenedFile &in, Progress &progress, std::string &detail,
		      ContentSum *sum = nullptr)
{
	return [&in, &progress, &detail, sum](std::uint8_t *buf, std::size_t len, std::uint64_t off,
					   std::size_t &got) {
		int code = sys::pread_full(in.fd.get(), buf, len, static_cast<off_t>(off), got);
		if (code != 0) {
			detail = "reading " + in.base;
			return code;
		}
		if (sum != nullptr && (code = sum_read(in.fd.get(), static_cast<off_t>(off), {buf, got}, *sum))) {
			detail = "reading " + in.base;
			return code;
		}
		return progress.advance(off + got);
	};
}

} // namespace vesk

#endif
