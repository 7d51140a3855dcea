#!/usr/bin/env python3
"""How summary.py sorts a report's unreached branches by the list of reasons:
on a made-up source, gcovr report and list."""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

SOURCE = textwrap.dedent("""\
	namespace vesk {
	int f(int x)
	{
		if (x < 0)
			return 1;
		auto g = [&](int y) {
			if (y == 2)
				return 0;
			return 1;
		};
		if (x == 7)
			return 2;
		if (x == 3)
			return 3;
		return g(x);
	}
	template <class T> int h(T x)
	{
		if (x < 0)
			return 1;
		x = -x;
		if (x < 0)
			return 1;
		return 0;
	}
	}
	""")

FUNCTIONS = [
	(2, "vesk::(anonymous namespace)::f(int)"),
	(6, "vesk::(anonymous namespace)::f(int)::{lambda(int)#1}::operator()(int) const"),
	(17, "int vesk::h<int>(int)"),
	(17, "int vesk::h<long>(long)"),
]

# Line: how often each of its two outcomes was taken.
BRANCHES = {4: (0, 9), 7: (3, 0), 11: (0, 9), 13: (2, 7), 19: (0, 4), 22: (0, 4)}
# What this build does not compile.
NONCODE = {12}

REASONS = "\n".join("\t".join(fields) for fields in [
	("# a comment",),
	("@cleanup", "the clean-up"),
	("library/a.cc", "f", "if (x < 0)", "@cleanup"),
	("library/a.cc", "f", "if (y == 2)", "the lambda's own"),
	("library/a.cc", "f", "if (x == 3)", "taken now"),
	("library/a.cc", "f", "if (x == 9)", "its line is gone"),
	("library/a.cc", "f", "if (x == 7)", "@nosuch"),
	("library/a.cc", "h", "x = -x;\\nif (x < 0)", "the second look"),
	("library/a.cc", "f", "return g(x);", "no branch here"),
	("library/a.cc", "f", "return 2;", "compiled elsewhere"),
	("library/a.cc", "h", "return", "three lines have it"),
	("library/b.cc", "f", "if (x < 0)", "a file that is not there"),
	("library/a.cc", "f", "three fields"),
	("@unused", "no entry refers to it"),
]) + "\n"


def report():
	lines = []
	for n in range(1, SOURCE.count("\n") + 1):
		taken = BRANCHES.get(n)
		lines.append({
			"line_number": n, "count": 9 if taken else 1, "gcovr/noncode": n in NONCODE,
			"branches": [{"count": c, "fallthrough": i == 0, "throw": False}
				     for i, c in enumerate(taken or ())]})
	return {"files": [{
		"file": "library/a.cc",
		"functions": [{"lineno": n, "name": name, "execution_count": 1}
			      for n, name in FUNCTIONS],
		"lines": lines}]}


def sections(text):
	"""The output's blocks by the start of their title, and the table."""
	blocks = text.split("\n\n")
	found = {"table": blocks[0]}
	for block in blocks[1:]:
		if block.startswith("== "):
			title, _, body = block.partition("\n")
			found[title[3:].split(" ")[0]] = body
	return found


class Summary(unittest.TestCase):
	@classmethod
	def setUpClass(cls):
		with tempfile.TemporaryDirectory() as root:
			os.mkdir(os.path.join(root, "library"))
			for name, text in (("library/a.cc", SOURCE), ("reasons.tsv", REASONS),
					   ("coverage.json", json.dumps(report()))):
				with open(os.path.join(root, name), "w") as f:
					f.write(text)
			run = subprocess.run(
				[sys.executable, os.path.join(HERE, "summary.py"), "--root", root,
				 "--reasons", os.path.join(root, "reasons.tsv"),
				 os.path.join(root, "coverage.json"), "library"],
				capture_output=True, text=True)
		cls.run_ = run
		cls.out = sections(run.stdout)

	def test_runs_cleanly(self):
		self.assertEqual(self.run_.returncode, 0, self.run_.stderr)
		self.assertEqual(self.run_.stderr, "")

	def test_a_reason_explains_its_line_of_its_function_only(self):
		explained = self.out["Explained"]
		# A shared reason is given by its name; a lambda is its function's.
		self.assertIn("library/a.cc:4: if (x < 0)\n\tthe condition never true "
			      "(branch 0 of 2, the fall-through)\n\tthe clean-up", explained)
		self.assertIn("library/a.cc:7: if (y == 2)\n\tthe condition never false "
			      "(branch 1 of 2, a jump)\n\tthe lambda's own", explained)
		# Told from the line of the same text by the line above it.
		self.assertIn("library/a.cc:22: if (x < 0)\n\tthe condition never true "
			      "(branch 0 of 2, the fall-through)\n\tthe second look", explained)
		self.assertNotIn(":19:", explained)
		self.assertNotIn(":11:", explained)

	def test_a_branch_without_a_reason_is_unexplained(self):
		unexplained = self.out["Unexplained"]
		# h has the text of f's explained line, and the reason is f's.
		self.assertIn("library/a.cc:19: if (x < 0)", unexplained)
		# Its reason names no shared reason.
		self.assertIn("library/a.cc:11: if (x == 7)", unexplained)
		self.assertNotIn(":4:", unexplained)
		self.assertNotIn(":7:", unexplained)

	def test_the_figures_count_what_is_explained(self):
		row = [r for r in self.out["table"].splitlines() if r.startswith("library/")]
		self.assertEqual(row[0].split()[1:], ["1", "12", "7", "5", "3", "2"])

	def test_a_reason_whose_branches_are_taken_is_for_removal(self):
		self.assertEqual(self.out["Reasons"],
				 "library/a.cc:13: if (x == 3)\n\ttaken now\n"
				 "library/a.cc:15: return g(x);\n\tno branch here\n\tthe line has no branch")
		self.assertNotIn("compiled elsewhere", self.run_.stdout)

	def test_an_entry_that_finds_no_line_or_several_is_reported(self):
		lost = self.out["Entries"]
		for expected in ("if (x == 9)\n\tno line of the function has this text",
				 "return\n\tlines 20, 23, 24 of the function have this text",
				 "library/b.cc\tf\tif (x < 0)\n\tthe report has no such file",
				 "if (x == 7)\n\tno shared reason is named @nosuch",
				 "three fields\n\tnot FILE, FUNCTION, TEXT and REASON",
				 "@unused\tno entry refers to it\n\tno entry refers to it"):
			self.assertIn(expected, lost)
		self.assertNotIn("if (x < 0)\n\tno line", lost)
		self.assertNotIn("if (y == 2)", lost)


if __name__ == "__main__":
	unittest.main()
