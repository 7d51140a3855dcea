#include "open_database.h"

#include "fs/sys.h"

namespace vesk {

int open_database(const Name &name, unsigned hold, std::span<std::uint8_t> head,
		  OpenedFile &out, Meta &meta, std::string &detail, bool keep_atime)
{
	if (int code = open_file(name, hold, out, detail, keep_atime))
		return code;
	std::size_t want = MAX_PAGE_SIZE;
	if (out.st.st_size < static_cast<off_t>(want))
		want = static_cast<std::size_t>(out.st.st_size);
	std::size_t got;
	if (int code = sys::pread_full(out.fd.get(), head.data(), want, 0, got)) {
		detail = "reading " + name.shown();
		return code;
	}
	return read_meta(head.first(got), static_cast<std::uint64_t>(out.st.st_size), meta, detail);
}

} // namespace vesk
