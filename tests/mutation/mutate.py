#!/usr/bin/env python3
"""Mutation run: does the suite notice when the code is changed by rule?

Usage: tests/mutation/mutate.py [options] [FILE_OR_FOLDER ...]

Makes mutants of the shipped code (every top folder but tests, bench,
examples, debian, cmake and include, the public header's declarations; or
the files and folders named) by these rules:
  cmp-flip     < and >=, > and <=, == and != swapped
  cmp-bound    < and <=, > and >= swapped: a bound moved by one
  const-plus   an integer constant N made N+1 (a sign that is not a
               subtraction is the constant's)
  const-minus  N made N-1 (N of 2 and more, or below 0)
  const-swap   0 made 1, 1 made 0, true and false swapped
  flag-clear   a flag bit (a hexadecimal power of two) made 0
  size-plus    sizeof(X) made sizeof(X) + 1
  and-or       && and || swapped
  drop-check   "if (int code = f(...)) return code;" made the call alone
  if-false     the condition of an if that checks a result made false
  drop-call    a statement that is a call removed
It reads C++ well enough to leave comments, strings, characters, the
preprocessor, template brackets, shifts and operator names alone, and
builds the mutants without -Werror (an unused result is no reason to
discard one).  A mutant that does not compile is "stillborn", counted
apart, and so is one of a file that nothing builds ("unbuilt").

Each parallel job (-j) has its own copy of the source tree and its own build
directory under the work directory, made once and reused; the copy is
synchronised with the source at each start, and the suite must pass there
before any mutant runs.  For each mutant the job changes the copy's file,
rebuilds incrementally, runs ctest (one time limit for the run, one for each
test that sets none) and puts the file back.  A mutant is killed when a
test fails or the run times out, and survives otherwise; a failure counts
only when the failed tests fail again in one of two runs more of them
(where they do not, the suite is run again without them, and a mutant no
other test kills is "unconfirmed", taken up again by the next run).
Results are appended to a file as they come; a run started again with the
same results file goes on where it stopped.

The suite is run whole but for the packages' build (install.deb), which
fails on any compiler warning, as a mutant's build often has.  --quick
runs, for a first pass, without the long stress runs as well (QUICK_SKIPS
below: the crash test's kills at random moments and the random faults, the
longest tests after the packages' build), and the short tests before the
others (QUICK_FIRST); the mutants that survive it are then run
against the tests it skipped, so the final survivors have passed the whole
suite.

equivalent.txt beside this script lists mutants known to change nothing the
suite can see, each with the reason; they are counted apart and not run.
A mutant is known by its file, rule, and the text of the lines it changes
before and after, whitespace aside: not by the line number, so the list
still matches after unrelated edits.  Where several mutants of a file share
that text (a "return 0;" made "return 1;"), an entry names the one at its
line alone, and one of them whose line moved is run again.  The survivors are printed in that
list's form.

Several suites at once: each uses scratch directories of random names under
/tmp, /var/tmp and /dev/shm, loop devices found free by mount, and the fixed
users 40001 and 40002 only inside its own scratch directories; the library
reads /proc/locks, but only for the file it opened.  They do not disturb
each other.  What they share is the machine: a loaded machine slows the
tests, and a test that times out counts as killing the mutant, so keep -j
times --threads within the cores.  crash.Concurrent fails now and then on a
loaded machine, unchanged code or not: the library names the holder of a
lock from /proc/PID/comm, and a holder that ends between the reading of
/proc/locks and of its name is named by its number alone, which the test
does not accept; hence the failures run once more.  A test killed at its
time limit leaves behind what it mounted (a tmpfs or a loop device under
/tmp/vesk-mount.* or /var/tmp/vesk-mount.*); unmount those after a run that
had timeouts.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
# Set on an interruption: the jobs put their files back and record nothing
# of the mutants cut short, which the next run takes up again.
STOP = threading.Event()
SOURCE = os.path.dirname(os.path.dirname(HERE))
# Not the shipped code, or (include/, the public header) declarations only.
NOT_SHIPPED = {"tests", "bench", "examples", "debian", "cmake", "include"}
EXTENSIONS = (".cc", ".h", ".c", ".cpp", ".hpp")

# Never run for a mutant: the packages' build fails on any compiler warning,
# and a mutant often brings one (an unused result, an empty body), whatever
# it does.  What the packages hold is tested on the unchanged code.
ALWAYS_SKIPS = [r"^install\.deb$"]
# Skipped as well by --quick: the longest stress runs, the crash test's kills
# at random moments and the random faults' run.
QUICK_SKIPS = [
	r"^crash\.Crash\.KilledAnywhereLeavesTheFileWhole/",
	r"^faults\.RandomFaults\.",
]
# Run first by --quick: the short tests (in one process, units, scripts,
# fixtures) kill most mutants in a third of the run's time, so a killed
# mutant seldom waits for the rest.
QUICK_FIRST = [r"^inprocess\.", r"^units\.", r"^scripted\.", r"^fixture\.", r"^fuzz\."]


# ---------------------------------------------------------------- reading C++

def mask_code(text):
	"""The text with everything that is not code blanked out, same length.

	Comments and the preprocessor's lines become blanks; the insides of
	strings and character literals too, their quotes kept; a number is kept
	whole, digit separators included."""
	out = list(text)
	i, n = 0, len(text)
	line_start = True

	def blank(a, b):
		for k in range(a, b):
			if out[k] != "\n":
				out[k] = " "

	while i < n:
		c = text[i]
		if c == "\n":
			line_start = True
			i += 1
			continue
		if line_start and c in " \t":
			i += 1
			continue
		if line_start and c == "#":
			j = i
			while j < n:
				if text[j] == "\n" and text[j - 1] != "\\":
					break
				j += 1
			blank(i, j)
			i = j
			continue
		line_start = False
		if text.startswith("//", i):
			j = text.find("\n", i)
			j = n if j < 0 else j
			blank(i, j)
			i = j
		elif text.startswith("/*", i):
			j = text.find("*/", i + 2)
			j = n if j < 0 else j + 2
			blank(i, j)
			i = j
		elif c == "R" and text.startswith('R"', i) and (i == 0 or not ident(text[i - 1])
								  or text[i - 1] in "uU8L"):
			m = re.match(r'R"([^()\\\s]{0,16})\(', text[i:])
			if not m:
				i += 1
				continue
			end = text.find(")" + m.group(1) + '"', i)
			j = n if end < 0 else end + len(m.group(1)) + 2
			blank(i + 2, j - 1)
			i = j
		elif c in "\"'":
			j = i + 1
			while j < n and text[j] != c and text[j] != "\n":
				j += 2 if text[j] == "\\" else 1
			blank(i + 1, min(j, n))
			i = j + 1
		elif c.isdigit() and (i == 0 or not ident(text[i - 1])):
			m = re.match(r"[0-9A-Za-z_'.]+", text[i:])
			i += len(m.group(0))
		elif ident(c):
			m = re.match(r"\w+", text[i:])
			i += len(m.group(0))
		else:
			i += 1
	return "".join(out)


def ident(c):
	return c.isalnum() or c == "_"


def balanced(s, start, open_="(", close=")"):
	"""The index just past the bracket closing the one at s[start], or -1."""
	depth = 0
	for k in range(start, len(s)):
		if s[k] == open_:
			depth += 1
		elif s[k] == close:
			depth -= 1
			if depth == 0:
				return k + 1
	return -1


TEMPLATE_INSIDE = re.compile(r"^[\w\s:,*&<>()\[\]]*$")


def template_brackets(line):
	"""Positions of the < and > of template arguments on a masked line."""
	taken = set()
	for m in re.finditer(r"(\w)\s*<(?![<=])", line):
		lt = m.end() - 1
		if lt in taken:
			continue
		depth, k = 0, lt
		while k < len(line):
			ch = line[k]
			if ch == "<":
				depth += 1
			elif ch == ">":
				depth -= 1
				if depth == 0:
					break
			elif ch in ";{}" or line.startswith("&&", k) or line.startswith("||", k):
				k = len(line)
				break
			k += 1
		if k >= len(line):
			continue
		inside = line[lt + 1:k]
		if not TEMPLATE_INSIDE.match(inside) or re.search(r"\)\s*\w", inside):
			continue
		for j in range(lt, k + 1):
			if line[j] in "<>":
				taken.add(j)
	return taken


# ------------------------------------------------------------------ mutants

@dataclass
class Mutant:
	file: str      # relative to the source tree
	line: int      # the first line changed, 1-based
	rule: str
	old: list      # the lines as they are
	new: list      # the lines that replace them
	occurrence: int = 1

	def key(self):
		return (self.file, self.rule, norm(self.old), norm(self.new))

	def ident(self):
		k = "|".join(self.key())
		return k if self.occurrence == 1 else k + "|#%d" % self.occurrence


def norm(lines):
	return "\n".join(" ".join(l.split()) for l in lines)


COMPARISONS = {"<": ("cmp-flip", ">="), ">=": ("cmp-flip", "<"), ">": ("cmp-flip", "<="),
	       "<=": ("cmp-flip", ">"), "==": ("cmp-flip", "!="), "!=": ("cmp-flip", "==")}
BOUNDS = {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "static_assert", "delete",
	    "throw", "case", "do", "else", "new", "co_return", "assert", "alignof", "decltype",
	    "typeid", "noexcept", "using", "typedef", "template", "goto", "default"}
RESULT_CHECK = re.compile(
	r"^!?\(?[\w.\->\[\]:*]+(\(.*\))?\)?(\s*(!=|==|<|>=|>|<=)\s*(0|-1|nullptr|0u|0L))?$")


def literal_mutants(tok, negative=False):
	"""(rule, text) of each change to the integer literal tok, or to -tok."""
	m = re.match(r"^(0[xX][0-9a-fA-F']+|0[bB][01']+|[0-9][0-9']*)([uUlLzZ]*)$", tok)
	if not m:
		return []
	digits, suffix = m.group(1).replace("'", ""), m.group(2)
	if digits[:2] in ("0x", "0X"):
		value, base = int(digits, 16), "x"
	elif digits[:2] in ("0b", "0B"):
		value, base = int(digits[2:], 2), "b"
	elif len(digits) > 1 and digits[0] == "0":
		value, base = int(digits, 8), "o"
	else:
		value, base = int(digits), "d"

	if negative:
		value = -value

	def write(v):
		if v < 0:
			return "-" + write(-v)
		if base == "x":
			text = "%x" % v
			return digits[:2] + (text.upper() if digits[2:] != digits[2:].lower() else text) + suffix
		if base == "b":
			return digits[:2] + bin(v)[2:] + suffix
		if base == "o":
			return "0%o" % v + suffix
		return str(v) + suffix

	out = []
	if value in (0, 1):
		out.append(("const-swap", write(1 - value)))
	if value >= 1 or negative:
		out.append(("const-plus", write(value + 1)))
	if value >= 2 or negative:
		out.append(("const-minus", write(value - 1)))
	if base == "x" and value >= 2 and value & (value - 1) == 0:
		out.append(("flag-clear", write(0)))
	return out


def mutants_of_line(orig, code):
	"""(rule, new line) for the one-line mutants of a line; code is it masked."""
	out = []
	if "static_assert" in code or not code.strip():
		return out

	def put(rule, a, b, text):
		out.append((rule, orig[:a] + text + orig[b:]))

	templates = template_brackets(code)
	for m in re.finditer(r"<=>|<<=?|>>=?|->|[<>]=?|[=!]=", code):
		op, a = m.group(0), m.start()
		if op not in COMPARISONS or a in templates:
			continue
		if re.search(r"\boperator\s*$", code[:a]):
			continue
		rule, flipped = COMPARISONS[op]
		put(rule, a, m.end(), flipped)
		if op in BOUNDS:
			put("cmp-bound", a, m.end(), BOUNDS[op])
	for m in re.finditer(r" (&&|\|\|) ", code):
		put("and-or", m.start(1), m.end(1), "||" if m.group(1) == "&&" else "&&")
	for m in re.finditer(r"(?<![\w.'])[0-9][0-9A-Za-z_']*(?![\w.'])", code):
		before = code[:m.start()].rstrip()
		if before.endswith("[[") or re.search(r"\b(alignas|__attribute__)\s*\($", before):
			continue
		# A minus that is not a subtraction belongs to the constant.
		unary = re.search(r"(^|[(=,?:\[{<>!&|+*/%^~]|\breturn|\bcase)\s*-\s*$", code[:m.start()])
		start = code.rindex("-", 0, m.start()) if unary else m.start()
		for rule, text in literal_mutants(m.group(0), negative=bool(unary)):
			put(rule, start, m.end(), text)
	for m in re.finditer(r"\b(true|false)\b", code):
		put("const-swap", m.start(), m.end(), "false" if m.group(1) == "true" else "true")
	for m in re.finditer(r"\bsizeof\s*\(", code):
		end = balanced(code, m.end() - 1)
		if end > 0:
			put("size-plus", m.start(), end, "(" + orig[m.start():end] + " + 1)")
	m = re.match(r"^(\s*(?:\}\s*)?(?:else\s+)?if\s*)\(", code)
	if m:
		end = balanced(code, m.end() - 1)
		cond = code[m.end():end - 1].strip() if end > 0 else ""
		declares = re.match(r"^(const\s+)?[\w:]+(\s*[*&])?\s+\w+\s*=", cond) or ";" in cond
		if cond and not declares and RESULT_CHECK.match(cond) and cond not in ("true", "false"):
			put("if-false", m.end(), end - 1, "false")
	return out


def mutants_of_file(rel, text):
	lines = text.split("\n")
	code = mask_code(text).split("\n")
	found = []
	for i, (orig, masked) in enumerate(zip(lines, code)):
		for rule, new in mutants_of_line(orig, masked):
			found.append(Mutant(rel, i + 1, rule, [orig], [new]))
		found.extend(statement_mutants(rel, lines, code, i))
	seen = {}
	for m in found:
		k = m.key()
		seen[k] = seen.get(k, 0) + 1
		m.occurrence = seen[k]
	return found


CALL_START = re.compile(
	r"^(\s*)(\(void\)\s*)?(::)?[A-Za-z_]\w*(::~?\w+)*(\s*(\.|->)\s*\w+)*\s*(<[\w\s:,*&]*>)?\s*\(")
CHECKED_CALL = re.compile(
	r"^(\s*)if \((?:const\s+)?(?:[\w:]+\s+)+\*?(\w+) = (.+)\)( return \2;)?$")


def statement_mutants(rel, lines, code, i):
	"""drop-call and drop-check mutants that begin on line i (0-based)."""
	out = []
	masked = code[i]
	m = CALL_START.match(masked)
	callee = re.findall(r"\w+", masked[:m.end()]) if m else []
	if m and callee[-1] not in KEYWORDS and callee[0] not in KEYWORDS:
		# The statement runs on to the bracket that closes the call.
		joined, k = masked, i
		end = balanced(joined, m.end() - 1)
		while end < 0 and k + 1 < len(code) and k - i < 20:
			k += 1
			joined += "\n" + code[k]
			end = balanced(joined, m.end() - 1)
		# Parameters, "const T &name", make it a constructor's declaration.
		params = joined[m.end():end - 1] if end > 0 else ""
		if (end > 0 and joined[end:].strip() == ";"
		    and not re.search(r"\b(const|unsigned|struct)\b|\w\s*[&*]*\s+[&*]*\w", params)):
			out.append(Mutant(rel, i + 1, "drop-call", lines[i:k + 1], [m.group(1) + "{}"]))
	m = CHECKED_CALL.match(masked)
	if m and not re.search(r"[;{}]", masked[m.start(3):m.end(3)]):
		call = lines[i][m.start(3):m.end(3)]
		if balanced(masked, m.start(3) + masked[m.start(3):].find("(")) == m.end(3):
			if m.group(4):
				out.append(Mutant(rel, i + 1, "drop-check", [lines[i]],
						  [m.group(1) + call + ";"]))
			elif i + 1 < len(code) and code[i + 1].strip() == "return %s;" % m.group(2):
				out.append(Mutant(rel, i + 1, "drop-check", lines[i:i + 2],
						  [m.group(1) + call + ";"]))
	return out


# --------------------------------------------------------------- the sources

def shipped_folders(files):
	"""The top folders of the files git lists, but the tests' and the like."""
	return sorted({f.split("/")[0] for f in files if "/" in f} - NOT_SHIPPED)


def tracked_files(root):
	"""What git would commit from the work tree: tracked and new, not ignored."""
	r = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others",
			    "--exclude-standard"], capture_output=True, check=True)
	return sorted(f for f in r.stdout.decode().split("\0")
		      if f and os.path.isfile(os.path.join(root, f)))


def sources(root, targets):
	files = tracked_files(root)
	if not targets:
		targets = [d for d in shipped_folders(files) if not d.startswith(".")]
	chosen = []
	for t in targets:
		rel = os.path.relpath(os.path.abspath(t), root) if os.path.exists(t) else t.rstrip("/")
		hits = [f for f in files if f == rel or f.startswith(rel + "/")]
		if not hits:
			sys.exit("mutate.py: %s: no source files there" % t)
		chosen.extend(f for f in hits if f.endswith(EXTENSIONS))
	return sorted(set(chosen))


def read_equivalents(path):
	"""The keys of equivalent.txt's entries, each with the lines its entries
	give; each must give its reason."""
	keys, entry, why = {}, None, None
	if not os.path.exists(path):
		return keys

	def close(number):
		if entry is None:
			return
		if not why:
			sys.exit("mutate.py: %s:%d: an entry without its \"why:\" line" % (path, number))
		keys.setdefault((entry[0], entry[1], norm(entry[2]), norm(entry[3])), set()).add(entry[4])

	with open(path) as f:
		for number, raw in enumerate(f, 1):
			line = raw.rstrip("\n")
			if not line.strip() or line.startswith("#"):
				continue
			if line.startswith("mutant "):
				close(number)
				parts = line.split()
				if len(parts) < 3:
					sys.exit("mutate.py: %s:%d: \"mutant FILE RULE\"" % (path, number))
				at = re.search(r"\(line (\d+)\)", line)
				entry, why = (parts[1], parts[2], [], [], int(at.group(1)) if at else None), None
			elif entry is not None and line.startswith("- "):
				entry[2].append(line[2:])
			elif entry is not None and line.startswith("+ "):
				entry[3].append(line[2:])
			elif entry is not None and line.startswith("why:"):
				why = line[4:].strip()
			else:
				sys.exit("mutate.py: %s:%d: not part of an entry: %s" % (path, number, line))
		close(number if entry else 0)
	return keys


def equivalents(mutants, keys):
	"""The mutants that entries name: by their text alone where one mutant of
	its file has that text; by the entry's line too where several have it
	(a "return 0;" made "return 1;"), so that one entry does not stand for
	lines nobody looked at."""
	same = collections.Counter(m.key() for m in mutants)
	return [m for m in mutants
		if m.key() in keys and (same[m.key()] == 1 or m.line in keys[m.key()])]


def entry_text(m):
	lines = ["mutant %s %s    (line %d)" % (m.file, m.rule, m.line)]
	lines += ["- " + " ".join(l.split()) for l in m.old]
	lines += ["+ " + " ".join(l.split()) for l in m.new]
	return "\n".join(lines)


# -------------------------------------------------------------------- a job

class Job:
	def __init__(self, number, args, files):
		self.number = number
		self.args = args
		self.base = os.path.join(args.work, "job-%d" % number)
		self.src = os.path.join(self.base, "src")
		self.build = os.path.join(self.base, "build")
		self.files = files
		self.proc = None

	def log(self, text):
		print("[job %d] %s" % (self.number, text), flush=True)

	def sync(self):
		"""Makes the copy what the source is now, whatever a stopped run left."""
		for rel in self.files:
			a, b = os.path.join(SOURCE, rel), os.path.join(self.src, rel)
			with open(a, "rb") as f:
				data = f.read()
			try:
				with open(b, "rb") as f:
					same = f.read() == data
			except OSError:
				same = False
			if not same:
				# A time of now: the source's own may be older than what
				# the copy's build made of the file it replaces.
				os.makedirs(os.path.dirname(b), exist_ok=True)
				shutil.copyfile(a, b)
				shutil.copymode(a, b)
		# The packages' test copies the source as git lists it.
		if not os.path.isdir(os.path.join(self.src, ".git")):
			subprocess.run(["git", "init", "-q", self.src], check=True)

	def setup(self):
		if STOP.is_set():
			return
		os.makedirs(self.src, exist_ok=True)
		self.sync()
		generator = ["-G", "Ninja"] if shutil.which("ninja") else []
		if not os.path.exists(os.path.join(self.build, "CMakeCache.txt")):
			run(["cmake", "-S", self.src, "-B", self.build, "-DVESK_WERROR=OFF"] + generator,
			    self.base, "configure")
		if not self.compile():
			raise SystemExit("mutate.py: job %d: the unchanged copy does not build; see %s"
					 % (self.number, os.path.join(self.base, "build.log")))
		self.log("the unchanged suite, to see that it passes here")
		status, failed, seconds = self.suite(quick=False)
		if status == "failed":
			self.log("failed on the unchanged code, run once more: " + " ".join(failed[:10]))
			status, failed, _ = self.suite(quick=False, only=failed)
			if status == "passed":
				self.log("passed when run again: a test that fails now and then")
		if status != "passed":
			raise SystemExit("mutate.py: job %d: the suite fails on the unchanged copy (%s): %s"
					 % (self.number, status, " ".join(failed[:10])))
		self.log("the unchanged suite passed in %.0f s" % seconds)

	def compile(self):
		with open(os.path.join(self.base, "build.log"), "w") as log:
			r = subprocess.run(["cmake", "--build", self.build, "-j", str(self.args.threads)],
					   stdout=log, stderr=subprocess.STDOUT)
		return r.returncode == 0

	def suite(self, quick, only=None, skipped_only=False, without=()):
		"""Runs the suite, or only the tests named, or only what --quick
		skipped (for a mutant that passed the rest already); without the
		tests named in without."""
		if skipped_only:
			return self.ctest(False, QUICK_SKIPS, without=without)
		if only or not quick:
			return self.ctest(quick, only, without=without)
		status, failed, seconds = self.ctest(quick, first=True, without=without)
		if status != "passed":
			return status, failed, seconds
		status, failed, rest = self.ctest(quick, first=False, without=without)
		return status, failed, seconds + rest

	def ctest(self, quick, only=None, first=None, without=()):
		"""One run of ctest: the tests named, or the suite (or its part run
		first, or the rest of it)."""
		cmd = ["ctest", "--test-dir", self.build, "-j", str(self.args.threads),
		       "--timeout", str(self.args.test_timeout)]
		skips = ALWAYS_SKIPS + (QUICK_SKIPS if quick else []) + [
			"^%s$" % re.sub(r"([][.*+?^$|()\\])", r"\\\1", t) for t in without]
		if only is QUICK_SKIPS:
			cmd += ["--stop-on-failure", "-R", "|".join(QUICK_SKIPS)]
			if without:
				cmd += ["-E", "|".join(skips)]
		elif only:
			cmd += ["-R", "^(%s)$" % "|".join(re.sub(r"([][.*+?^$|()\\])", r"\\\1", t)
							  for t in only)]
		elif first:
			cmd += ["--stop-on-failure", "-R", "|".join(QUICK_FIRST), "-E", "|".join(skips)]
		else:
			cmd += ["--stop-on-failure", "-E", "|".join(skips + (QUICK_FIRST if first is False else []))]
		start = time.monotonic()
		log_path = os.path.join(self.base, "ctest.log")
		with open(log_path, "w") as log:
			p = self.proc = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT,
							 start_new_session=True)
			try:
				# The tests run once more have each run to its end before, or
				# been cut short by the first failure: none takes long alone.
				code = p.wait(timeout=min(self.args.run_timeout, 180) if only else
					      self.args.run_timeout)
			except subprocess.TimeoutExpired:
				self.kill()
				code = None
			self.proc = None
		seconds = time.monotonic() - start
		with open(log_path, errors="replace") as log:
			text = log.read()
		# In the order they ended: the first is the one that stopped the run,
		# the others may have been cut short by that.
		failed = re.findall(r"^\s*\d+/\d+ Test\s+#\d+: (\S+) \.*\s*\*\*\*(?!Skipped|Not Run)",
				    text, re.M)
		if STOP.is_set():
			return "stopped", failed, seconds
		if code is None:
			return "timeout", failed, seconds
		return ("passed" if code == 0 else "failed"), failed, seconds

	def kill(self):
		p = self.proc
		if p is not None and p.poll() is None:
			os.killpg(p.pid, signal.SIGKILL)
			p.wait()

	def try_mutant(self, m, quick, skipped_only=False):
		"""The mutant's result, or None when the run was stopped midway."""
		path = os.path.join(self.src, m.file)
		with open(path) as f:
			original = f.read()
		lines = original.split("\n")
		if lines[m.line - 1:m.line - 1 + len(m.old)] != m.old:
			return {"outcome": "error", "why": "the copy differs from the source here"}
		changed = lines[:m.line - 1] + m.new + lines[m.line - 1 + len(m.old):]
		start = time.monotonic()
		try:
			with open(path, "w") as f:
				f.write("\n".join(changed))
			built_ok = self.compile()
			if STOP.is_set():
				return None
			with open(os.path.join(self.base, "build.log"), errors="replace") as log:
				build_log = log.read()
			if not built_ok:
				errors = [l for l in build_log.splitlines() if "error" in l]
				return {"outcome": "stillborn", "why": errors[0][:300] if errors else "",
					"seconds": round(time.monotonic() - start, 1)}
			# A file that no target builds: the mutant proves nothing.
			if "no work to do" in build_log:
				return {"outcome": "unbuilt", "seconds": round(time.monotonic() - start, 1)}
			built = time.monotonic()
			status, failed, _ = self.suite(quick, skipped_only=skipped_only)
			# A failure counts once it comes again, in one of two runs more of
			# the failed tests: one that fails now and then on the unchanged
			# code would kill mutants that change nothing.  Where it does not,
			# the suite without them may still fail for good (a test that
			# fails only when a name drawn at random has a given letter may
			# have stopped the run before one that always fails).
			unconfirmed = []
			while status == "failed":
				first = failed
				for _ in range(2):
					status, failed, _ = self.suite(quick, only=first)
					if status != "passed":
						break
				if status != "passed":
					break
				unconfirmed += first
				status, failed, _ = self.suite(quick, skipped_only=skipped_only,
							       without=unconfirmed)
			if status == "passed" and unconfirmed:
				return {"outcome": "unconfirmed", "by": " ".join(unconfirmed[:5]),
					"seconds": round(time.monotonic() - start, 1)}
			if status == "stopped":
				return None
			result = {"outcome": "survived" if status == "passed" else "killed",
				  "by": "the run's time limit" if status == "timeout" else
					(failed[0] + (" and %d more" % (len(failed) - 1) if len(failed) > 1 else "")
					 if failed else ""),
				  "build_seconds": round(built - start, 1),
				  "seconds": round(time.monotonic() - start, 1)}
			return result
		finally:
			with open(path, "w") as f:
				f.write(original)


def run(cmd, cwd, what):
	r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
	if r.returncode != 0:
		sys.exit("mutate.py: %s failed: %s\n%s" % (what, " ".join(cmd), r.stdout + r.stderr))


# ------------------------------------------------------------------ the run

def load_results(path):
	results = {}
	if os.path.exists(path):
		with open(path) as f:
			for line in f:
				if line.strip():
					r = json.loads(line)
					results.setdefault(r["id"], []).append(r)
	return results


def done(records, quick):
	"""Is there a last word on the mutant in these records?"""
	for r in records:
		if r["outcome"] in ("killed", "stillborn", "unbuilt"):
			return True
		if r["outcome"] == "survived" and (r["suite"] == "full"):
			return True
	return False


def needs(records, quick):
	"""Which suite the mutant is to be run against next, or None."""
	if done(records, quick):
		return None
	if quick and not any(r["outcome"] == "survived" and r["suite"] == "quick" for r in records):
		return "quick"
	return "full"


def main():
	parser = argparse.ArgumentParser(
		description="Mutation run over the shipped code; see the top of this script.")
	parser.add_argument("targets", nargs="*", help="files or folders (default: all shipped)")
	parser.add_argument("--sample", type=int, help="run N mutants chosen at random")
	parser.add_argument("--seed", type=int, default=1, help="of the sample (default 1)")
	parser.add_argument("-j", "--jobs", type=int, default=2, help="parallel jobs (default 2)")
	parser.add_argument("--threads", type=int, default=max(2, (os.cpu_count() or 4) // 4),
			    help="make and ctest jobs within each (default a quarter of the cores)")
	parser.add_argument("--quick", action="store_true",
			    help="first pass without the long stress tests, then the whole suite "
				 "on what survives it")
	parser.add_argument("--work", default=os.path.join(SOURCE, "build-mutation"),
			    help="copies, builds and results (default build-mutation)")
	parser.add_argument("--results", help="results file (default WORK/results.jsonl)")
	parser.add_argument("--run-timeout", type=int, default=600,
			    help="seconds for one run of the suite (default 600)")
	parser.add_argument("--test-timeout", type=int, default=120,
			    help="seconds for a test that sets no limit of its own (default 120)")
	parser.add_argument("--match", help="only the mutants whose identity (file|rule|old|new) "
			    "this regular expression finds")
	parser.add_argument("--list", action="store_true", help="print the mutants, run none")
	args = parser.parse_args()
	# kill PID stops a run as ^C does.
	signal.signal(signal.SIGTERM, stop_on_term)
	args.work = os.path.abspath(args.work)
	results_path = args.results or os.path.join(args.work, "results.jsonl")

	files = sources(SOURCE, args.targets)
	mutants = []
	for rel in files:
		with open(os.path.join(SOURCE, rel)) as f:
			mutants.extend(mutants_of_file(rel, f.read()))
	all_mutants = mutants
	if args.match:
		mutants = [m for m in mutants if re.search(args.match, m.ident())]
	total = len(mutants)
	if args.sample is not None and args.sample < total:
		mutants = random.Random(args.seed).sample(mutants, args.sample)
		mutants.sort(key=lambda m: (m.file, m.line, m.rule))
	if args.list:
		for m in mutants:
			print(entry_text(m))
		print("%d mutants of %d in %d files" % (len(mutants), total, len(files)))
		return

	equivalent = equivalents(all_mutants, read_equivalents(os.path.join(HERE, "equivalent.txt")))
	equivalent_ids = {m.ident() for m in equivalent}
	equivalent = [m for m in mutants if m.ident() in equivalent_ids]
	to_run = [m for m in mutants if m.ident() not in equivalent_ids]
	os.makedirs(args.work, exist_ok=True)
	results = load_results(results_path)
	lock = threading.Lock()
	by_id = {m.ident(): m for m in to_run}
	print("%d mutants of %d in %d files; %d known equivalent; %d with a result already"
	      % (len(mutants), total, len(files), len(equivalent),
		 sum(1 for m in to_run if done(results.get(m.ident(), []), args.quick))), flush=True)

	all_files = tracked_files(SOURCE)
	jobs = [Job(n + 1, args, all_files) for n in range(max(1, args.jobs))]
	pending = [m for m in to_run if needs(results.get(m.ident(), []), args.quick)]
	if pending:
		errors = []

		def setup(job):
			try:
				job.setup()
			except SystemExit as e:
				errors.append(str(e))

		threads = [threading.Thread(target=setup, args=(j,)) for j in jobs]
		for t in threads:
			t.start()
		join(threads, jobs)
		if errors:
			sys.exit("\n".join(errors))

	passes = ["quick", "full"] if args.quick else ["full"]
	with open(results_path, "a") as out:
		for suite in passes:
			queue = [m for m in to_run if needs(results.get(m.ident(), []), args.quick) == suite]
			if not queue:
				continue
			print("-- %d mutants against the %s suite" % (len(queue), suite), flush=True)

			def work(job):
				while True:
					with lock:
						if not queue or STOP.is_set():
							return
						m = queue.pop(0)
					# What survived the quick pass has passed all but the
					# tests it skipped, on the same code.
					r = job.try_mutant(m, quick=suite == "quick",
							   skipped_only=args.quick and suite == "full")
					if r is None:
						return
					r.update({"id": m.ident(), "suite": suite, "file": m.file, "line": m.line,
						  "rule": m.rule, "old": m.old, "new": m.new})
					with lock:
						results.setdefault(m.ident(), []).append(r)
						out.write(json.dumps(r) + "\n")
						out.flush()
						job.log("%s:%d %s: %s %s(%s s)" % (
							m.file, m.line, m.rule, r["outcome"],
							"by %s " % r["by"] if r.get("by") else "", r.get("seconds")))

			threads = [threading.Thread(target=work, args=(j,)) for j in jobs]
			for t in threads:
				t.start()
			join(threads, jobs)

	report(to_run, equivalent, results, mutants)


def join(threads, jobs):
	"""Waits for the jobs; on an interruption, stops them first."""
	# Not Thread.join(): interrupted, it may take a running thread for ended,
	# and the process would end before the thread has put its file back.
	def wait():
		while any(t.is_alive() for t in threads):
			time.sleep(0.2)
	try:
		wait()
	except KeyboardInterrupt:
		STOP.set()
		print("mutate.py: stopping; the files are put back, the results so far kept",
		      flush=True)
		for j in jobs:
			j.kill()
		wait()
		sys.exit(130)


def stop_on_term(signo, frame):
	raise KeyboardInterrupt


def report(to_run, equivalent, results, mutants):
	counts = {"killed": 0, "survived": 0, "stillborn": 0, "unbuilt": 0, "error": 0,
		  "unconfirmed": 0, "not run": 0}
	survivors, unconfirmed, seconds = [], [], {"quick": [], "full": []}
	for m in to_run:
		records = results.get(m.ident(), [])
		outcomes = [r["outcome"] for r in records]
		outcome = "not run"
		for r in records:
			if r["outcome"] in ("killed", "stillborn", "unbuilt", "error"):
				outcome = r["outcome"]
				break
			if r["outcome"] == "survived" and r["suite"] == "full":
				outcome = "survived"
		if outcome == "not run" and "unconfirmed" in outcomes:
			outcome = "unconfirmed"
			unconfirmed.append((m, records[-1].get("by", "")))
		counts[outcome] += 1
		if outcome == "survived":
			survivors.append(m)
		for r in records:
			if r["outcome"] in ("killed", "survived"):
				seconds[r["suite"]].append(r["seconds"])
	print()
	print("made %d: killed %d, survived %d, stillborn %d, equivalent %d%s" % (
		len(mutants), counts["killed"], counts["survived"], counts["stillborn"],
		len(equivalent), "".join(", %s %d" % (k, counts[k]) for k in ("unbuilt", "error", "unconfirmed", "not run")
					  if counts[k])))
	for suite, times in seconds.items():
		if times:
			print("against the %s suite a mutant took %.0f s on average, build included, "
			      "%.0f s at most (%d runs)" % (suite, sum(times) / len(times), max(times),
							   len(times)))
	if unconfirmed:
		print("\nFailed once but not again (run again to decide):")
		for m, by in unconfirmed:
			print("%s:%d %s: %s" % (m.file, m.line, m.rule, by))
	if survivors:
		print("\nSurvivors (in the form of equivalent.txt, to which one that changes"
		      " nothing goes with a \"why:\" line):")
		for m in survivors:
			print(entry_text(m))


if __name__ == "__main__":
	main()
