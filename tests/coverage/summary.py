#!/usr/bin/env python3
"""Usage: summary.py --root SOURCE_DIR COVERAGE_JSON FOLDER...

Reads gcovr's JSON report and writes, for a developer who adds tests, each
branch that no test took: "file:line: the source line", then the outcome
never taken.  First the figures per folder; then the unexplained branches;
then those whose line carries "// untested: WHY" (or whose comment line right
above is that marker alone), with the reason; last, markers on lines whose
branches are all taken now, which should go.

gcov numbers the outcomes of a line's branches in the order of the blocks
they lead to and marks the one that runs on into the next block, the
fall-through.  In unoptimised code that is the "true" of an if's condition
and the "false" of a loop's, which is what is said for a line with one if or
one loop of a single condition; elsewhere (&&, ||, ?:, switch, several
statements) the branch is named by gcov's number and whether it falls
through, which the HTML report shows beside the source.
"""

import argparse
import json
import os
import re
import sys

MARKER = re.compile(r"//\s*untested:\s*(.*\S)")
IF = re.compile(r"^(\}\s*)?(else\s+)?if\s*(constexpr\s*)?\(")
LOOP = re.compile(r"^(for|while)\s*\(")


def closes_on_line(text, start):
	"""Is the parenthesis opened at text[start] closed on the line?"""
	depth = 0
	for c in text[start:]:
		if c == "(":
			depth += 1
		elif c == ")":
			depth -= 1
			if depth == 0:
				return True
	return False


def outcome(code, branches, index):
	"""How the never-taken branch index of a line with these branches is named."""
	b = branches[index]
	gcov_terms = "branch %d of %d, %s" % (
		index, len(branches), "the fall-through" if b.get("fallthrough") else "a jump")
	code = code.split("//")[0].strip()
	simple = (len(branches) == 2 and not re.search(r"&&|\|\||\?|\bswitch\b", code)
		  and sum(1 for x in branches if x.get("fallthrough")) == 1)
	if simple:
		m = IF.match(code) or LOOP.match(code)
		# The tail of a do-while is laid out the other way round.
		if m and closes_on_line(code, m.end() - 1) and not code.endswith(";"):
			loop = LOOP.match(code) is not None
			true = bool(b.get("fallthrough")) != loop
			return "%s never %s (%s)" % (
				"the loop's condition" if loop else "the condition",
				"true" if true else "false", gcov_terms)
	return gcov_terms + ", never taken"


def marker(lines, number):
	"""The reason given on line number (1-based) or on a marker line above it."""
	if number - 1 < len(lines):
		m = MARKER.search(lines[number - 1])
		if m:
			return m.group(1)
	if number >= 2:
		above = lines[number - 2].strip()
		m = MARKER.search(above)
		if m and above.startswith("//"):
			return m.group(1)
	return None


def main():
	parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
	parser.add_argument("--root", required=True)
	parser.add_argument("report")
	parser.add_argument("folders", nargs="+")
	args = parser.parse_args()

	with open(args.report) as f:
		data = json.load(f)
	figures = {d: {"files": 0, "branches": 0, "taken": 0, "explained": 0}
		   for d in args.folders}
	unexplained, explained, stale = [], [], []

	for entry in sorted(data["files"], key=lambda e: e["file"]):
		name = entry["file"]
		folder = name.split("/")[0]
		if folder not in figures:
			continue
		fig = figures[folder]
		fig["files"] += 1
		with open(os.path.join(args.root, name), errors="replace") as f:
			source = f.read().splitlines()
		for line in entry["lines"]:
			number = line["line_number"]
			branches = [b for b in line.get("branches", []) if not b.get("throw")]
			if not branches:
				continue
			code = source[number - 1].strip() if number - 1 < len(source) else ""
			missed = [i for i, b in enumerate(branches) if b["count"] == 0]
			fig["branches"] += len(branches)
			fig["taken"] += len(branches) - len(missed)
			why = marker(source, number)
			if not missed:
				if why is not None:
					stale.append("%s:%d: %s\n\tuntested: %s" % (name, number, code, why))
				continue
			text = "%s:%d: %s" % (name, number, code)
			if line["count"] == 0:
				text += "\n\tthe line itself is never run"
			else:
				text += "".join("\n\t" + outcome(code, branches, i) for i in missed)
			if why is None:
				unexplained.append(text)
			else:
				fig["explained"] += len(missed)
				explained.append(text + "\n\tuntested: " + why)

	out = sys.stdout
	out.write("Branches the suite never takes, per folder (exception branches left out)\n")
	out.write("%-16s %6s %9s %7s %10s %10s %12s\n" % (
		"folder", "files", "branches", "taken", "unreached", "explained", "unexplained"))
	for folder, fig in figures.items():
		unreached = fig["branches"] - fig["taken"]
		out.write("%-16s %6d %9d %7d %10d %10d %12d\n" % (
			folder + "/", fig["files"], fig["branches"], fig["taken"], unreached,
			fig["explained"], unreached - fig["explained"]))
	out.write("\n")
	for title, items in (("Unexplained", unexplained),
			     ("Explained by a \"// untested:\" marker", explained),
			     ("Markers on lines whose branches are all taken: remove them", stale)):
		out.write("== %s (%d lines)\n" % (title, len(items)))
		for text in items:
			out.write(text + "\n")
		out.write("\n")


if __name__ == "__main__":
	main()
