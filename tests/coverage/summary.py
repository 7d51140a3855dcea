#!/usr/bin/env python3
"""Usage: summary.py --root SOURCE_DIR [--reasons LIST] COVERAGE_JSON FOLDER...

Reads gcovr's JSON report and writes, for a developer who adds tests, each
branch that no test took: "file:line: the source line", then the outcome
never taken.  First the figures per folder; then the unexplained branches;
then those that the list of reasons (tests/coverage/reasons.tsv) explains,
with the reason; then the reasons whose line's branches are all taken now,
which should go; last, the entries of the list that find no line, or more
than one: their code has changed or gone.

An entry of the list is found by the file, the function and a part of the
line's text, so that it follows the line when lines above it come or go;
its head says how it is written.

gcov numbers the outcomes of a line's branches in the order of the blocks
they lead to and marks the one that runs on into the next block, the
fall-through.  In unoptimised code that is the "true" of an if's condition
and the "false" of a loop's, which is what is said for a line with one if or
one loop of a single condition; elsewhere (&&, ||, ?:, switch, several
statements) the branch is named by gcov's number and whether it falls
through, which the HTML report shows beside the source.
"""

import argparse
import bisect
import fnmatch
import json
import os
import re
import sys

IF = re.compile(r"^(\}\s*)?(else\s+)?if\s*(constexpr\s*)?\(")
LOOP = re.compile(r"^(for|while)\s*\(")
OPERATOR = re.compile(r"operator\s*(\(\)|[^(]*)")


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


def qualified(name):
	"""The name of a function as gcov gives it, without its return type,
	parameters, template arguments and the project's namespace; a lambda's
	is the name of the function it is in."""
	name = name.replace("(anonymous namespace)::", "").replace("[abi:cxx11]", "")
	out, depth, i = [], 0, 0
	while i < len(name):
		m = OPERATOR.match(name, i) if depth == 0 else None
		if m:
			out.append(m.group(0))
			i = m.end()
			continue
		c = name[i]
		if c == "<":
			depth += 1
		elif c == ">":
			depth -= 1
		elif c == "(" and depth == 0:
			break
		elif depth == 0:
			out.append(c)
		i += 1
	text = "".join(out).strip()
	at = text.find("operator")
	cut = text.rfind(" ", 0, at if at >= 0 else len(text))
	text = text[cut + 1:]
	return text[len("vesk::"):] if text.startswith("vesk::") else text


class Functions:
	"""Which functions a line of a file is in: those that begin last before it."""

	def __init__(self, functions):
		starts = {}
		for f in functions:
			starts.setdefault(f["lineno"], set()).add(qualified(f["name"]))
		self.lines = sorted(starts)
		self.names = [starts[n] for n in self.lines]

	def of(self, number):
		at = bisect.bisect_right(self.lines, number) - 1
		return self.names[at] if at >= 0 else set()


def named(function, names):
	return any(fnmatch.fnmatchcase(n, function) or fnmatch.fnmatchcase(n, "*::" + function)
		   for n in names)


def found(text, flat, number):
	"""Does the line number (1-based) of these lines, their spaces made one,
	hold the text, and the lines above it the parts of text before its
	line breaks?"""
	parts = [" ".join(part.split()) for part in text.split("\\n")]
	first = number - len(parts)
	return first >= 0 and all(part in flat[first + i] for i, part in enumerate(parts))


def read_reasons(path):
	"""The entries of the list and what is wrong with any of its lines."""
	shared, entries, faults = {}, [], []
	with open(path) as f:
		for number, line in enumerate(f, 1):
			line = line.rstrip("\n")
			if not line.strip() or line.startswith("#"):
				continue
			fields = line.split("\t")
			where = "%s:%d" % (os.path.basename(path), number)
			if fields[0].startswith("@") and len(fields) == 2:
				shared[fields[0]] = [fields[1], 0, where]
			elif len(fields) == 4 and all(x.strip() for x in fields):
				entries.append({"where": where, "file": fields[0],
						"function": fields[1], "text": fields[2].strip(),
						"reason": fields[3]})
			else:
				faults.append("%s: %s\n\tnot FILE, FUNCTION, TEXT and REASON, nor "
					      "@NAME and REASON, separated by tabs" % (where, line))
	for e in entries:
		if e["reason"].startswith("@"):
			if e["reason"] in shared:
				shared[e["reason"]][1] += 1
				e["reason"] = shared[e["reason"]][0]
			else:
				faults.append("%s: %s\n\tno shared reason is named %s" % (
					e["where"], e["text"], e["reason"]))
				e["reason"] = None
	for name, (text, uses, where) in shared.items():
		if uses == 0:
			faults.append("%s: %s\t%s\n\tno entry refers to it" % (where, name, text))
	return [e for e in entries if e["reason"] is not None], faults


def key(e):
	return "%s: %s\t%s\t%s" % (e["where"], e["file"], e["function"], e["text"])


def place(entries, report, source):
	"""The line that each entry of a file of the report finds: the entries
	that found one line by its number; and what is to be said of the others,
	and of those whose line has no branch."""
	functions = Functions(report.get("functions", []))
	flat = [" ".join(text.split()) for text in source]
	why, lost, stale = {}, [], []
	for e in entries:
		lines = [n for n in range(1, len(source) + 1)
			 if found(e["text"], flat, n) and named(e["function"], functions.of(n))]
		if len(lines) == 1:
			why[lines[0]] = e
		elif lines:
			lost.append(key(e) + "\n\tlines %s of the function have this text: "
				    "give more of the line" % ", ".join(map(str, lines)))
		else:
			lost.append(key(e) + "\n\tno line of the function has this text")
	# gcovr may give a line more than once.  One this build does not
	# compile may have branches in another.
	for number in sorted(why):
		mine = [x for x in report["lines"] if x["line_number"] == number]
		if (not any(b for x in mine for b in x.get("branches", []) if not b.get("throw"))
		    and any(not x.get("gcovr/noncode") for x in mine)):
			name = report["file"]
			stale.append((name, number, "%s:%d: %s\n\t%s\n\tthe line has no branch" % (
				name, number, source[number - 1].strip(), why.pop(number)["reason"])))
	return why, lost, stale


def main():
	parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
	parser.add_argument("--root", required=True)
	parser.add_argument("--reasons", help="default: ROOT/tests/coverage/reasons.tsv")
	parser.add_argument("report")
	parser.add_argument("folders", nargs="+")
	args = parser.parse_args()

	with open(args.report) as f:
		data = json.load(f)
	reasons = args.reasons or os.path.join(args.root, "tests", "coverage", "reasons.tsv")
	entries, lost = read_reasons(reasons)
	listed = os.path.relpath(reasons, args.root)
	figures = {d: {"files": 0, "branches": 0, "taken": 0, "explained": 0}
		   for d in args.folders}
	unexplained, explained, stale = [], [], []
	by_file = {}
	for e in entries:
		by_file.setdefault(e["file"], []).append(e)

	for entry in sorted(data["files"], key=lambda e: e["file"]):
		name = entry["file"]
		folder = name.split("/")[0]
		if folder not in figures:
			continue
		fig = figures[folder]
		fig["files"] += 1
		with open(os.path.join(args.root, name), errors="replace") as f:
			source = f.read().splitlines()
		why, file_lost, file_stale = place(by_file.pop(name, []), entry, source)
		lost += file_lost
		stale += file_stale
		for line in entry["lines"]:
			number = line["line_number"]
			branches = [b for b in line.get("branches", []) if not b.get("throw")]
			if not branches:
				continue
			code = source[number - 1].strip() if number - 1 < len(source) else ""
			missed = [i for i, b in enumerate(branches) if b["count"] == 0]
			fig["branches"] += len(branches)
			fig["taken"] += len(branches) - len(missed)
			e = why.get(number)
			if not missed:
				if e is not None:
					stale.append((name, number, "%s:%d: %s\n\t%s" % (
						name, number, code, e["reason"])))
				continue
			text = "%s:%d: %s" % (name, number, code)
			if line["count"] == 0:
				text += "\n\tthe line itself is never run"
			else:
				text += "".join("\n\t" + outcome(code, branches, i) for i in missed)
			if e is None:
				unexplained.append(text)
			else:
				fig["explained"] += len(missed)
				explained.append(text + "\n\t" + e["reason"])
	for left in by_file.values():
		lost += [key(e) + "\n\tthe report has no such file of shipped code" for e in left]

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
	for title, items, kind in (
			("Unexplained", unexplained, "lines"),
			("Explained by " + listed, explained, "lines"),
			("Reasons for lines whose branches are all taken: remove them",
			 [text for _, _, text in sorted(stale)], "lines"),
			("Entries of %s that find no line or several: mend or remove them" % listed,
			 lost, "entries")):
		out.write("== %s (%d %s)\n" % (title, len(items), kind))
		for text in items:
			out.write(text + "\n")
		out.write("\n")


if __name__ == "__main__":
	main()
