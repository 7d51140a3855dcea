// A fresh directory for a test's files, removed with all it holds.
#ifndef SUPPORT_SCRATCH_H
#define SUPPORT_SCRATCH_H

#include <string>
#include <string_view>
#include <vector>

namespace support {

class Scratch {
public:
	// Made as TAG.XXXXXX under $TMPDIR, or under base when TMPDIR is unset or
	// empty.  Throws std::system_error when it cannot be made.
	explicit Scratch(std::string_view tag = "vesk-test", std::string_view base = "/tmp");
	// Removes the tree even where the test left directories without write or
	// search permission.
	~Scratch();
	Scratch(const Scratch &) = delete;
	Scratch &operator=(const Scratch &) = delete;

	const std::string &path() const { return path_; }
	std::string file(std::string_view name) const;
	std::vector<std::string> entries() const;

private:
	std::string path_;
};

// The names in dir, sorted, without . and ..; throws when dir cannot be read.
std::vector<std::string> entries(const std::string &dir);

} // namespace support

#endif
