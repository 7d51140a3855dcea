#!/bin/sh
# The installed manual of section 3 is the manual of the installed vesk.h:
# man finds, under each function's name, a page whose NAME lists it, whose
# SYNOPSIS declares it as the header does, and which has the sections a
# function's page needs; every constant and error code of the header is
# named in some page; every page renders without a warning and lexgrog reads
# its NAME; vesk(3) lists every page, and every page it and the others name
# is there.  vesk(3)'s example builds and reports each failure under the
# failing call's name.
set -eu
test=install.manual
. "$(dirname "$0")/common.sh"
start

prefix=$scratch/prefix
install_tree "$prefix"
header=$prefix/$VESK_INCLUDEDIR/vesk.h
mandir=$prefix/$VESK_MANDIR
man3=$mandir/man3
overview=$man3/vesk.3

# Read from the header, not listed here, so that a function added to it
# needs its place in the manual.
functions=$(header_functions "$header")
[ -n "$functions" ] || fail "no function declarations found in $header"
codes=$(sed -n 's/^[[:space:]]*X(\(VESK_[A-Z_]*\),.*/\1/p' "$header")
[ -n "$codes" ] || fail "no error codes found in VESK_ERROR_CODES of $header"
constants=$(sed -n 's/^#define \(VESK_[A-Z0-9_]*\)[[:space:]][[:space:]]*[^[:space:]].*/\1/p' "$header")

# The pages: every file of the section but the one-line links to them.
pages=
for file in "$man3"/*.3; do
	[ "$(head -c 4 "$file")" = ".so " ] || pages="$pages $file"
done

# section PAGE TITLE: the source lines of PAGE's section TITLE.
section() {
	awk -v title="$2" '/^\.SH/ { on = ($0 == ".SH " title || $0 == ".SH \"" title "\"") }
		on' "$1"
}

missing=
# shellcheck disable=SC2086 # the pages are words
cat $pages >"$scratch/all-pages"
for name in $codes $constants; do
	grep -qw -- "$name" "$scratch/all-pages" || missing="$missing
$name, which vesk.h defines, is in no page"
done
# Each library code is listed in vesk(3) with the value the header gives it.
for name in $codes; do
	value=$(sed -n "s/^#define $name[[:space:]]*(-\([0-9]*\))\$/\1/p" "$header")
	grep -qxF ".BR $name \" (\\-$value)\"" "$overview" || missing="$missing
$name is not listed in vesk(3) with its value, -$value"
done
# vesk(3) leads to every page.
section "$overview" "SEE ALSO" >"$scratch/see-also"
for page in $pages; do
	name=$(basename "$page" .3)
	[ "$name" = vesk ] || grep -qxF -e ".BR $name (3)," -e ".BR $name (3)" "$scratch/see-also" ||
		missing="$missing
the SEE ALSO of vesk(3) does not name $name(3)"
done
[ -z "$missing" ] || fail "the manual does not document all of vesk.h:$missing"

# The example, as a reader would copy it: the first .EX block, with the
# page's escapes taken back to C.
awk '/^\.EX$/ { n++; if (n == 1) { on = 1; next } } /^\.EE$/ { on = 0 } on' "$overview" |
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
# man_env COMMAND...: COMMAND with nothing of the caller's settings.
man_env() {
	env -i PATH=/usr/bin:/bin LC_ALL=C MANWIDTH=80 "$@"
}
# squeeze: standard input on one line, with single blanks and none inside
# parentheses.
squeeze() {
	tr '\n' ' ' | sed -e 's/[[:space:]][[:space:]]*/ /g' -e 's/^ //' -e 's/ $//' \
		-e 's/( /(/g' -e 's/ )/)/g'
}
# declaration NAME: the header's declaration of the function NAME, squeezed,
# as a page's SYNOPSIS renders it.
declaration() {
	awk -v name="$1" '/^typedef/ { next }
		!on && $0 ~ "^[a-z][a-z0-9_ ]*[ *]" name "\\(" { on = 1 }
		on { text = text " " $0; if (index($0, ";")) { print text; exit } }' "$header" |
		sed -e 's/VESK_PRINTF_LIKE([^)]*)//' -e 's/;.*/;/' | squeeze | sed 's/ ;$/;/'
}

for page in $pages; do
	man_env man --warnings -l "$page" >/dev/null 2>"$scratch/warnings" ||
		fail "man -l $page failed: $(cat "$scratch/warnings")"
	[ ! -s "$scratch/warnings" ] || fail "$page renders with warnings:
$(cat "$scratch/warnings")"
	lexgrog "$page" >>"$scratch/whatis" 2>&1 ||
		fail "lexgrog finds no NAME section in $page: $(lexgrog "$page" 2>&1)"
done

for name in $functions; do
	# -w names the page that a link leads to.
	page=$(man_env man -M "$mandir" -w "$name" 2>&1) || :
	case "$pages " in
	*" $page "*) ;;
	*) missing="$missing
man -w $name: $page (expected one of the pages)"
		continue ;;
	esac
	grep -q "^$page: \"$name - " "$scratch/whatis" || missing="$missing
$name leads to $page, whose NAME does not list it"
	for title in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" ERRORS "SEE ALSO"; do
		[ -n "$(section "$page" "$title")" ] || missing="$missing
$page, the page of $name, has no $title"
	done
	section "$page" "RETURN VALUE" | grep -qw -- "$name" || missing="$missing
$page does not say what $name returns"
	# As rendered, wide enough that no declaration is folded.
	want=$(declaration "$name")
	man_env MANWIDTH=200 man -l "$page" 2>/dev/null |
		awk '/^SYNOPSIS$/ { on = 1; next } /^[A-Z]/ { on = 0 } on' | squeeze >"$scratch/synopsis"
	grep -qF -- "$want" "$scratch/synopsis" || missing="$missing
the SYNOPSIS of $page does not declare $want
  it reads: $(cat "$scratch/synopsis")"
done
# Every page of ours that a page names is there.
for name in $(grep -ho 'vesk[a-z0-9_]* (3)' "$scratch/all-pages" | sed 's/ .*//' | LC_ALL=C sort -u); do
	man_env man -M "$mandir" -w 3 "$name" >/dev/null 2>&1 || missing="$missing
the manual names $name(3), which is not installed"
done
[ -z "$missing" ] || fail "the manual's pages do not lead to the functions of vesk.h:$missing"

# A name that shares a page shows that page.
man_env MANPAGER=cat man -M "$mandir" vesk_db_close >"$scratch/rendered" 2>&1 ||
	fail "man vesk_db_close: $(cat "$scratch/rendered")"
sed -n '/^NAME$/,/^SYNOPSIS$/p' "$scratch/rendered" | grep -qw vesk_db_close ||
	fail "man vesk_db_close does not show its page: $(head -n 20 "$scratch/rendered")"
