#!/usr/bin/env python3
"""Usage: strict_json.py FILE

Reads FILE as lines of JSON, one object a line, as a strict consumer would:
each line must be UTF-8 (no overlong form, no encoded surrogate), parse as
JSON, and hold no lone surrogate in any string once decoded (json.loads
takes an escaped one, which other parsers and UTF-8 encoders refuse).
Prints what is wrong, a line each, and exits 1; prints nothing and exits 0
where all is well.
"""
import json
import sys


def surrogates(value, where):
    """The places in value whose strings hold a surrogate."""
    if isinstance(value, str):
        return [where] if any(0xD800 <= ord(c) <= 0xDFFF for c in value) else []
    if isinstance(value, list):
        return [p for i, v in enumerate(value) for p in surrogates(v, f"{where}[{i}]")]
    if isinstance(value, dict):
        found = []
        for k, v in value.items():
            found += surrogates(k, f"{where} key {k!r}")
            found += surrogates(v, f"{where}.{k}")
        return found
    return []


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    problems = []
    lines = data.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    else:
        problems.append("the last line has no line break")
    for n, raw in enumerate(lines, 1):
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            problems.append(f"line {n}: not UTF-8 at byte {e.start}: {raw!r}")
            continue
        try:
            value = json.loads(text)
        except ValueError as e:
            problems.append(f"line {n}: not JSON ({e}): {text!r}")
            continue
        problems += [f"line {n}: lone surrogate in {p}: {text!r}" for p in surrogates(value, "$")]
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)


main()
