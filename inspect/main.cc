// vesk_inspect: says what each database file is, with the library's own
// strict reader; it writes nothing and takes no lock.
#include <cstdio>
#include <string>

#include "format.h"
#include "verify.h"
#include "vesk.h"

static const char *duplicates(const vesk::Meta &meta)
{
	if (meta.version == 1)
		return "unrecorded";
	return (meta.flags & vesk::FLAG_DUPS_SORTED) != 0 ? "sorted" : "unsorted";
}

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fputs("usage: vesk_inspect vesk_file ...\n", stderr);
		return 1;
	}
	int status = 0;
	for (int i = 1; i < argc; i++) {
		vesk::Meta meta;
		int code = vesk::verify_file(argv[i], meta);
		if (code != 0) {
			std::fprintf(stderr, "vesk_inspect: %s: %s\n", argv[i],
				     vesk_strerror(code));
			status = 1;
			continue;
		}
		std::printf("%s: format %u, page size %u, %u pages, %llu records, "
			    "duplicates %s, %s\n",
			    argv[i], meta.version, meta.page_size, meta.page_count,
			    static_cast<unsigned long long>(meta.record_count),
			    duplicates(meta),
			    meta.version == vesk::CURRENT_VERSION ? "current"
								   : "needs upgrade");
	}
	if (std::fflush(stdout) != 0)
		status = 1;
	return status;
}
