// errno values by the names strerrorname_np gives them ("EIO", "EOPNOTSUPP"),
// for the settings of the test builds of the library that name them.
#ifndef SUPPORT_ERRNO_NAME_H
#define SUPPORT_ERRNO_NAME_H

#include <cstring>
#include <string>
#include <string_view>

namespace support {

// 0 where no errno value has the name.
inline int errno_named(std::string_view name)
{
	for (int e = 1; e < 4096; e++)
		if (const char *n = strerrorname_np(e); n != nullptr && name == n)
			return e;
	return 0;
}

// The name of e, or its number where it has none.
inline std::string errno_name(int e)
{
	const char *name = strerrorname_np(e);
	return name != nullptr ? name : std::to_string(e);
}

} // namespace support

#endif
