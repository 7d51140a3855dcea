#include "lines.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "leftovers.h"
#include "names.h"
#include "report.h"

namespace {

// Sets the order in which both summaries list the outcomes.
constexpr Outcome OUTCOMES[] = {Outcome::upgraded, Outcome::current, Outcome::refused,
				Outcome::skipped};

// What follows the name depends on the outcome. With a current format of 3, an upgrade from format
// 1 reads "format 1 to 3, sorted duplicates"; a from_format of 0 means the old format is not
// known, and the text becomes "to format 3".
std::string file_line(const Found &file, const Done &d)
{
	std::string line = outcome_word(d.outcome);
	line += " " + text_line_name(file.path) + ": ";
	switch (d.outcome) {
	case Outcome::upgraded:
		if (d.from_format != 0)
			line += "format " + std::to_string(d.from_format) + " to ";
		else
			line += "to format ";
		line += std::to_string(VESK_CURRENT_FORMAT);
		line += d.sorted ? ", sorted duplicates" : ", duplicates not sorted";
		break;
	case Outcome::current:
		line += "format " + std::to_string(VESK_CURRENT_FORMAT);
		break;
	case Outcome::refused:
		line += vesk_strerror(d.code);
		if (!d.detail.empty())
			line += " (" + text_line_name(d.detail) + ")";
		break;
	case Outcome::skipped:
		line += d.reason;
		break;
	}
	return line + "\n";
}

std::string human_bytes(double bytes)
{
	static const char *const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
	std::size_t unit = 0;
	while (bytes >= 1024 && unit + 1 < std::size(units)) {
		bytes /= 1024;
		unit++;
	}
	char text[32];
	std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
	return text;
}

} // namespace

std::string text_lines(const Found &file, const Done &d, bool plan, bool all)
{
	std::string lines;
	if (all || d.outcome == Outcome::refused)
		lines = file_line(file, d);
	// After an upgrade, what the next one would remove is still there only
	// where this one could not remove it.
	const bool upgraded = !plan && d.outcome != Outcome::refused;
	for (const Leftover &left : d.leftovers) {
		if (!all && !leftover_needs_person(left))
			continue;
		const char *fate = leftover_fate(left);
		if (upgraded && !left.other_user && !leftover_needs_person(left))
			fate = "the upgrade did not remove it";
		lines += "leftover " + text_line_name(file.beside + left.name) + ": " +
			 leftover_words(left) + ", " + std::to_string(left.size) + " bytes; " + fate +
			 "\n";
	}
	return lines;
}

std::string json_line(const Found &file, const Done &d)
{
	std::string object = "{" + json_name_fields("file", file.path) + ", \"outcome\": \"" +
			     outcome_word(d.outcome) + "\"" + json_info_fields(d.info);
	if (d.outcome == Outcome::upgraded) {
		if (d.from_format != 0)
			object += ", \"from_format\": " + std::to_string(d.from_format);
		object += std::string(", \"sorted_duplicates\": ") + (d.sorted ? "true" : "false");
	}
	if (d.outcome == Outcome::refused)
		object += json_error_fields(d.code, d.detail);
	if (d.outcome == Outcome::skipped)
		object += ", \"reason\": " + json_string(d.reason);
	return object + json_leftovers(d.leftovers) + "}\n";
}

void Totals::add(std::size_t order, const Found &file, const Done &done)
{
	const auto i = std::size_t(done.outcome);
	files[i]++;
	bytes[i] += file.size;
	if (done.outcome == Outcome::refused)
		refusals.push_back({order, file.path, done.code, done.detail});
	if (done.stopped) {
		Stopped &s = stopped[done.reason];
		s.count++;
		s.folders = file.kind != Found::Kind::database;
	}
}

std::string text_summary(const Totals &totals, double seconds, bool plan)
{
	std::string text;
	for (const auto &[reason, s] : totals.stopped)
		text += reason + ": " + std::to_string(s.count) + (s.folders ? " folder" : " file") +
			(s.count == 1 ? "" : "s") + "\n";
	std::string line = "summary:";
	for (Outcome o : OUTCOMES) {
		const auto i = std::size_t(o);
		line += " " + std::to_string(totals.files[i]) + " " + outcome_word(o) + " (" +
			std::to_string(totals.bytes[i]) + " bytes),";
	}
	char time[32];
	std::snprintf(time, sizeof time, " %.3f s\n", seconds);
	line += time;
	text += line;
	// Each reason where its first file is in the walk, its files in the
	// walk's order, whatever order they were done in.
	std::vector<Refusal> refusals = totals.refusals;
	std::sort(refusals.begin(), refusals.end(),
		  [](const Refusal &a, const Refusal &b) { return a.order < b.order; });
	std::vector<bool> told(refusals.size());
	for (std::size_t i = 0; i < refusals.size(); i++) {
		if (told[i])
			continue;
		text += std::string("refused: ") + vesk_strerror(refusals[i].code) + "\n";
		for (std::size_t j = i; j < refusals.size(); j++) {
			const Refusal &r = refusals[j];
			if (told[j] || r.code != refusals[i].code)
				continue;
			told[j] = true;
			text += "  " + text_line_name(r.path);
			if (!r.detail.empty())
				text += " (" + text_line_name(r.detail) + ")";
			text += "\n";
		}
	}
	if (plan)
		text += "plan only (-n): nothing was changed\n";
	return text;
}

std::string json_summary(const Totals &totals, double seconds, bool plan)
{
	std::string object = "{\"summary\": {";
	for (Outcome o : OUTCOMES) {
		const auto i = std::size_t(o);
		// Every entry can end in a comma because "seconds" always follows the last one.
		object += "\"" + std::string(outcome_word(o)) + "\": {\"files\": " +
			  std::to_string(totals.files[i]) + ", \"bytes\": " +
			  std::to_string(totals.bytes[i]) + "}, ";
	}
	char rest[64];
	std::snprintf(rest, sizeof rest, "\"seconds\": %.3f, \"plan_only\": %s}}\n", seconds,
		      plan ? "true" : "false");
	return object + rest;
}

std::string progress_text(std::uint64_t files_done, std::uint64_t files, std::uint64_t bytes_done,
			  std::uint64_t bytes, double seconds)
{
	std::string text = std::to_string(files_done) + "/" + std::to_string(files) + " files, " +
			   human_bytes(double(bytes_done)) + " of " + human_bytes(double(bytes));
	// Too early a rate would say little, and with no bytes done it would be zero and the division
	// for the time left would fail.
	if (seconds < 0.5 || bytes_done == 0)
		return text;
	const double rate = double(bytes_done) / seconds;
	text += ", " + human_bytes(rate) + "/s";
	// bytes_done may exceed the expected total; without the min the unsigned subtraction would
	// wrap to a huge remainder instead of 0.
	const std::uint64_t to_do = bytes - std::min(bytes, bytes_done);
	const auto left = static_cast<std::uint64_t>(double(to_do) / rate);
	char time[32];
	// Hours appear only when needed: 3725 seconds gives "1:02:05 left", 65 gives "1:05 left".
	if (left >= 3600)
		std::snprintf(time, sizeof time, ", %" PRIu64 ":%02" PRIu64 ":%02" PRIu64 " left",
			      left / 3600, left / 60 % 60, left % 60);
	else
		std::snprintf(time, sizeof time, ", %" PRIu64 ":%02" PRIu64 " left", left / 60,
			      left % 60);
	return text + time;
}
