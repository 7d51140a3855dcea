// What vesk_upgrade_tree prints: a line for each file (and one for each
// leftover beside it), or a JSON object; the summary; the progress line.
#ifndef VESK_UPGRADE_TREE_LINES_H
#define VESK_UPGRADE_TREE_LINES_H

#include <array>
#include <cstdint>
#include <string>

#include "walk.h"
#include "work.h"

// With plan, a leftover's fate is what the run would do with it.
std::string text_lines(const Found &file, const Done &done, bool plan);
std::string json_line(const Found &file, const Done &done);

// Files and their bytes by outcome.
struct Totals {
	std::array<std::uint64_t, 4> files{}, bytes{}; // indexed by Outcome
	void add(Outcome outcome, std::uint64_t size)
	{
		files[std::size_t(outcome)]++;
		bytes[std::size_t(outcome)] += size;
	}
};

std::string text_summary(const Totals &totals, double seconds, bool plan);
std::string json_summary(const Totals &totals, double seconds, bool plan);

// "12/1000 files, 1.2 MiB of 15.6 MiB, 35.1 MiB/s, 0:05 left"
std::string progress_text(std::uint64_t files_done, std::uint64_t files, std::uint64_t bytes_done,
			  std::uint64_t bytes, double seconds);

#endif
