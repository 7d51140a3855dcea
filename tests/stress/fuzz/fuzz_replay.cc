// Runs the fuzz target once over each file named, or each file in each
// directory named: the seed corpus as a regression test, in any build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

int main(int argc, char *argv[])
{
	std::vector<std::filesystem::path> inputs;
	for (int i = 1; i < argc; i++) {
		if (std::filesystem::is_directory(argv[i])) {
			for (const auto &e : std::filesystem::directory_iterator(argv[i]))
				if (e.is_regular_file())
					inputs.push_back(e.path());
		} else {
			inputs.push_back(argv[i]);
		}
	}
	std::sort(inputs.begin(), inputs.end());
	for (const auto &path : inputs) {
		auto bytes = support::read_file(path.string());
		LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
	}
	std::printf("%zu inputs passed\n", inputs.size());
	return inputs.empty() ? 1 : 0;
}
