#!/bin/sh
# The installed vesk(3) is the manual of the installed vesk.h: it names
# every constant and error code of the header, gives each function declared
# there its return value and a subsection of its errors, and man finds it
# under each function's name.  It renders without a warning, its NAME
# section lists every function, and its example builds and reports each
# failure under the failing call's name.
set -eu
test=install.manual
. "$(dirname "$0")/common.sh"
start

prefix=$scratch/prefix
install_tree "$prefix"
header=$prefix/$VESK_INCLUDEDIR/vesk.h
mandir=$prefix/$VESK_MANDIR
page=$mandir/man3/vesk.3

# Read from the header, not listed here, so that a function added to it
# needs its place in the manual.
functions=$(sed -n '/^typedef/d; s/^[a-z][a-z0-9_ ]*[ *]\(vesk_[a-z0-9_]*\)(.*/\1/p' "$header")
[ -n "$functions" ] || fail "no function declarations found in $header"
codes=$(sed -n 's/^[[:space:]]*X(\(VESK_[A-Z_]*\),.*/\1/p' "$header")
[ -n "$codes" ] || fail "no error codes found in VESK_ERROR_CODES of $header"
constants=$(sed -n 's/^#define \(VESK_[A-Z0-9_]*\)[[:space:]][[:space:]]*[^[:space:]].*/\1/p' "$header")

# section TITLE: the source lines of the page's section TITLE.
section() {
	awk -v title="$1" '/^\.SH/ { on = ($0 == ".SH " title || $0 == ".SH \"" title "\"") }
		on' "$page"
}
section "RETURN VALUE" >"$scratch/return-value"
section ERRORS >"$scratch/errors"
grep '^\.SS' "$scratch/errors" >"$scratch/errors-headings" || :

missing=
for name in $functions; do
	grep -qw -- "$name" "$scratch/return-value" || missing="$missing
$name has no word in RETURN VALUE"
	grep -qw -- "$name" "$scratch/errors-headings" || missing="$missing
$name has no subsection in ERRORS"
done
for name in $codes $constants; do
	grep -qw -- "$name" "$page" || missing="$missing
$name, which vesk.h defines, is not in the page"
done
# Each library code is listed with the value the header gives it.
for name in $codes; do
	value=$(sed -n "s/^#define $name[[:space:]]*(-\([0-9]*\))\$/\1/p" "$header")
	grep -qxF ".BR $name \" (\\-$value)\"" "$page" || missing="$missing
$name is not listed with its value, -$value"
done
[ -z "$missing" ] || fail "vesk(3) does not document all of vesk.h:$missing"

# The example, as a reader would copy it: the first .EX block, with the
# page's escapes taken back to C.
awk '/^\.EX$/ { n++; if (n == 1) { on = 1; next } } /^\.EE$/ { on = 0 } on' "$page" |
	sed -e 's/\\e/\\/g' -e 's/\\-/-/g' >"$scratch/example.c"
grep -q 'int main' "$scratch/example.c" || fail "vesk(3) has no example program"
lib=$prefix/$VESK_LIBDIR
# shellcheck disable=SC2086 # the flags are words
"$VESK_CC" ${VESK_CFLAGS:-} -std=c99 -Wall -Wextra -Werror -o "$scratch/example" \
	"$scratch/example.c" -I"$prefix/$VESK_INCLUDEDIR" -L"$lib" -lvesk \
	>"$scratch/cc.log" 2>&1 || fail "the example of vesk(3) does not build: $(cat "$scratch/cc.log")"

# example_reports HOME LINE FILE...: the example, run in HOME, ends with
# status 1 and writes only LINE, which may end in a detail in parentheses.
example_reports() {
	home=$1 want=$2
	shift 2
	status=0
	env -i PATH=/usr/bin:/bin LD_LIBRARY_PATH="$lib" VESK_HOME="$home" \
		"$scratch/example" "$@" >"$scratch/example.out" 2>"$scratch/example.err" || status=$?
	got=$(sed 's/ (.*)$//' "$scratch/example.err")
	[ "$status" -eq 1 ] && [ "$got" = "$want" ] && [ ! -s "$scratch/example.out" ] ||
		fail "the example, with $*: status $status (expected 1), wrote:
$(cat "$scratch/example.out" "$scratch/example.err")
expected on standard error: $want"
}
work=$scratch/work
mkdir "$work"
cp "$source_dir/examples/$sample" "$work/$sample"
example_reports "$work" "$scratch/example: VESK->upgrade: missing.vesk: No such file or directory" \
	missing.vesk "$sample"
after=$(env -i "$prefix/$VESK_BINDIR/vesk_inspect" "$work/$sample" 2>&1) ||
	fail "the example did not go on after a failure to upgrade $sample: $after"
example_reports "$scratch/nonexistent" "$scratch/example: vesk_env_open: No such file or directory" \
	"$sample"

need man lexgrog
# man finds the page under every function's name; -w names the page that
# the name's link leads to.
for name in $functions; do
	found=$(env -i PATH=/usr/bin:/bin LC_ALL=C man -M "$mandir" -w "$name" 2>&1) || :
	[ "$found" = "$page" ] || fail "man -w $name: $found (expected $page)"
done
env -i PATH=/usr/bin:/bin LC_ALL=C MANPAGER=cat MANWIDTH=80 man -M "$mandir" vesk_env_open \
	>"$scratch/rendered" 2>&1 || fail "man vesk_env_open: $(cat "$scratch/rendered")"
grep -q '^RETURN VALUE' "$scratch/rendered" ||
	fail "man vesk_env_open does not show the page: $(head -n 20 "$scratch/rendered")"

env -i PATH=/usr/bin:/bin LC_ALL=C MANWIDTH=80 man --warnings -l "$page" \
	>/dev/null 2>"$scratch/warnings" || fail "man -l $page failed: $(cat "$scratch/warnings")"
[ ! -s "$scratch/warnings" ] || fail "vesk(3) renders with warnings:
$(cat "$scratch/warnings")"

lexgrog "$page" >"$scratch/whatis" 2>&1 || fail "lexgrog finds no NAME section: $(cat "$scratch/whatis")"
for name in vesk $functions; do
	grep -q "^$page: \"$name - " "$scratch/whatis" ||
		fail "the NAME section does not list $name: $(cat "$scratch/whatis")"
done
