#!/usr/bin/env python3
"""Usage: manual_messages.py PAGE SOURCE...

Every message that the manual page PAGE quotes in bold as what its program
prints must be in the program's own text, its SOURCE files: one string
literal of them, or literals joined as a program joins them (a literal's
end, whole literals and values between, a literal's start).  Prints each
message that is not, with where the page has it, and exits 1 then.

A message is bold text with a blank in it (.B, the bold parts of .BR, .RB,
.BI and .IB, \\fB...\\fR); the italic parts between bold ones (.BI, .IB)
stand for what the program fills in.  Left out: command lines, options,
references to sections, and JSON.
"""

import re
import sys

ESCAPES = {
    '\\-': '-', '\\(lq': '"', '\\(rq': '"', '\\(dq': '"', '\\(aq': "'",
    '\\(bu': '*', '\\e': '\\', '\\&': '', '\\%': '', '\\ ': ' ', '\\~': ' ',
    '\\|': '', '\\^': '', '\\c': '',
}
ESCAPE = re.compile(r'\\\([a-z]{2}|\\[-e&% ~|^c]')
FONT = re.compile(r'\\f[BIRP]')


def unescape(text):
    return ESCAPE.sub(lambda m: ESCAPES.get(m.group(0), ''), text)


def arguments(text):
    """A macro's arguments, as roff splits them: blanks, or double quotes."""
    args, i = [], 0
    while i < len(text):
        if text[i] in ' \t':
            i += 1
        elif text[i] == '"':
            end = text.find('"', i + 1)
            end = len(text) if end < 0 else end
            args.append(text[i + 1:end])
            i = end + 1
        else:
            end = i
            while end < len(text) and text[end] not in ' \t':
                end += 2 if text[end] == '\\' else 1
            args.append(text[i:end])
            i = end
    return args


def runs(line):
    """The line as (font, text) runs, font 'B', 'I' or 'R'."""
    macro = re.match(r'\.(B|I|BR|RB|BI|IB|IR|RI)(?:\s+|$)(.*)', line)
    if macro:
        name, args = macro.group(1), arguments(macro.group(2))
        if name in ('B', 'I'):
            return [(name, ' '.join(args))]
        return [(name[i % 2], a) for i, a in enumerate(args)]
    if line.startswith('.'):
        return []
    out, font = [], 'R'
    for part in re.split(r'(\\f[BIRP])', line):
        if FONT.fullmatch(part):
            font = 'R' if part[2] == 'P' else part[2]
        elif part:
            out.append((font, part))
    return out


def messages(page):
    """(line number, bold pieces) for each message of the page."""
    found = []
    with open(page, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip('\n')
            if line.startswith('.\\"'):
                continue
            pieces = [(font, unescape(text)) for font, text in runs(line)]
            # Bold and italic side by side are one message with holes;
            # roman text ends one.
            message = []
            for font, text in pieces + [('R', '')]:
                if font == 'B':
                    message.append(text)
                elif font == 'I' and message:
                    message.append(None)
                elif message:
                    found.append((number, message))
                    message = []
    return [(n, m) for n, m in found if quoted(m)]


def quoted(message):
    bold = ' '.join(p for p in message if p is not None).strip()
    return (' ' in bold and
            not re.match(r'(vesk_\w+|cd|find|ulimit|grep)( |$)', bold) and
            not bold.startswith(('-', '{', '"')) and
            not re.fullmatch(r'[A-Z ]+', bold))


def literals(paths):
    """The string literals of C++ sources, adjacent ones joined."""
    token = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(]*)\((.*?)\)\1"|"((?:\\.|[^"\\\n])*)"|'
                       r"'(?:\\.|[^'\\\n])+'|\S", re.S)
    out = []
    for path in paths:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        joined = None
        for m in token.finditer(text):
            if m.group(2) is not None or m.group(3) is not None:
                value = m.group(2) if m.group(2) is not None else decode(m.group(3))
                joined = value if joined is None else joined + value
                continue
            if m.group(0).startswith(('//', '/*')):
                continue
            if joined is not None:
                out.append(joined)
                joined = None
        if joined is not None:
            out.append(joined)
    return sorted({part for lit in out for part in CONVERSION.split(lit) if part})


def decode(body):
    simple = {'n': '\n', 't': '\t', '\\': '\\', '"': '"', "'": "'", '0': '\0'}
    return re.sub(r'\\(x[0-9a-fA-F]+|[0-7]{1,3}|.)',
                  lambda m: simple.get(m.group(1)) or
                  (chr(int(m.group(1)[1:], 16)) if m.group(1)[0] == 'x' else
                   chr(int(m.group(1), 8)) if m.group(1)[0] in '01234567' else m.group(1)),
                  body)


# What a program fills in: a number, a signal's name, a file's, a user's in
# parentheses.
VALUE = re.compile(r'[0-9]+|SIG[A-Z0-9]+|[A-Za-z0-9_-]*[./][A-Za-z0-9_./-]*|'
                   r'(?<=\()[a-z_][a-z0-9_-]*(?=\))')
# printf's conversions, where a program fills in too.
CONVERSION = re.compile(r'%[-+ #0-9.*]*(?:hh|h|ll|l|z|j)?[diouxXcsp]')


def composed(piece, lits):
    """Can a program print piece: a literal's end, then whole literals and
    values (VALUE), then a literal's start?  A value stands after a literal;
    a literal after a value says more than a blank, one after a literal
    more than one character."""
    # The blanks at its ends are where the page's holes join it.
    piece = piece.strip()
    if any(piece in lit for lit in lits):
        return True
    n = len(piece)
    LIT, VAL = 1, 2
    # reach[i]: piece[:i] can be made, ending in a literal or a value.
    reach = [0] * (n + 1)
    reach[0] = LIT
    for lit in lits:
        for j in range(1, min(len(lit), n) + 1):
            if lit.endswith(piece[:j]) and piece[:j].strip():
                reach[j] |= LIT
    for i in range(n):
        if reach[i] & LIT:
            m = VALUE.match(piece, i)
            for j in range(i + 1, m.end() + 1 if m else i + 1):
                reach[j] |= VAL
        if i == 0 or not reach[i]:
            continue
        for lit in lits:
            if lit.strip() and (reach[i] & VAL or len(lit) > 1):
                if piece.startswith(lit, i):
                    reach[i + len(lit)] |= LIT
                elif piece[i:].strip() and lit.startswith(piece[i:]):
                    reach[n] |= LIT
    return reach[n] != 0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    page, sources = sys.argv[1], sys.argv[2:]
    lits = literals(sources)
    missing = 0
    checked = 0
    for number, message in messages(page):
        for piece in message:
            if piece is None or not piece.strip():
                continue
            checked += 1
            if not composed(piece, lits):
                print(f'{page}:{number}: "{piece}" is printed by no program of {len(sources)} '
                      f'sources')
                missing += 1
    print(f'{checked} messages of {page} looked for, {missing} not found')
    sys.exit(1 if missing else 0)


if __name__ == '__main__':
    main()
