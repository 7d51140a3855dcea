// What vesk_upgrade_tree prints: a line for each file that needs a person
// (with -v, for each file, and one for each leftover beside it), or a JSON
// object; the summary; the progress line.
#ifndef VESK_UPGRADE_TREE_LINES_H
#define VESK_UPGRADE_TREE_LINES_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "walk.h"
#include "work.h"

// With plan, a leftover's fate is what the run would do with it.  With
// all, every line; else only a refusal's and a leftover's that needs a
// person.
std::string text_lines(const Found &file, const Done &done, bool plan, bool all);
std::string json_line(const Found &file, const Done &done);

// A file refused, for the summary: where the walk met it, and why.
struct Refusal {
	std::size_t order; // in the walk
	std::string path;
	int code;
	std::string detail;
};

// Files and their bytes by outcome; the refusals; and what the run, once
// stopping, did not begin or walk, by reason.
struct Totals {
	std::array<std::uint64_t, 4> files{}, bytes{}; // indexed by Outcome
	std::vector<Refusal> refusals;                  // as they were done
	struct Stopped {
		std::uint64_t count = 0;
		bool folders = false;
	};
	std::map<std::string, Stopped> stopped;
	void add(std::size_t order, const Found &file, const Done &done);
};

// The lines of what was not begun, the counts, then the refusals by reason.
std::string text_summary(const Totals &totals, double seconds, bool plan);
std::string json_summary(const Totals &totals, double seconds, bool plan);

// "12/1000 files, 1.2 MiB of 15.6 MiB, 35.1 MiB/s, 0:05 left"
std::string progress_text(std::uint64_t files_done, std::uint64_t files, std::uint64_t bytes_done,
			  std::uint64_t bytes, double seconds);

#endif
