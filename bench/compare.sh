#!/bin/bash
# Times the upgrade of one build against another's on the same inputs, in
# alternating rounds, to see what a change costs: a 1 GiB format 1 file, a
# 1 GiB format 2 file, and 1000 files of 16 KiB in one run, each restored
# before every timed run as bench/run.sh restores them (old times, kept).
# Prints each median and the ratio NEW/OLD.
#   bench/compare.sh [--size 1G] [--files 1000] [--runs 9] [--dir DIR] [--fresh] OLD_BUILD NEW_BUILD
# --fresh gives the inputs the time of the restore instead, which the
# library cannot tell a write from (it sums their bytes then).
set -euo pipefail

size=1G files=1000 runs=9 dir= fresh=0
while [ $# -gt 2 ]; do
	case $1 in
	--size) size=$2; shift 2 ;;
	--files) files=$2; shift 2 ;;
	--runs) runs=$2; shift 2 ;;
	--dir) dir=$2; shift 2 ;;
	--fresh) fresh=1; shift ;;
	*) break ;;
	esac
done
[ $# -eq 2 ] || { sed -n '7p' "$0" | sed 's/^# *//' >&2; exit 2; }
old=$(realpath "$1")/tool/vesk_upgrade new=$(realpath "$2")/tool/vesk_upgrade
gen=$(realpath "$2")/bench/vesk_benchgen
for f in "$old" "$new" "$gen"; do
	[ -x "$f" ] || { echo "bench/compare.sh: no $f" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "bench/compare.sh: hyperfine is missing" >&2; exit 1; }
S=$(mktemp -d "${dir:-${TMPDIR:-/var/tmp}}/vesk-compare.XXXXXX")
trap 'rm -rf "$S"' EXIT

# Old times with nanoseconds, as bench/run.sh gives its inputs, unless
# --fresh.
keep=-p
[ "$fresh" -eq 1 ] && keep=
age() { touch -d '2020-01-01 12:00:00.123456789' "$@"; }

# compare NAME PREPARE ARGS: both builds on the same restored input.
compare() {
	local name=$1 prepare=$2 args=$3
	hyperfine --runs "$runs" --warmup 1 --style none --export-json "$S/$name.json" \
		--prepare "$prepare" "'$old' $args" "'$new' $args" >/dev/null
	python3 - "$S/$name.json" "$name" <<'EOF'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
a, b = (statistics.median(x["times"]) for x in r)
print("%-20s old %8.3f s  new %8.3f s  new/old %.3f" % (sys.argv[2], a, b, b / a))
EOF
}

for v in 1 2; do
	"$gen" -v $v -s "$size" "$S/v$v.master"
	age "$S/v$v.master"
	compare "format $v, $size" \
		"cp $keep --reflink=never '$S/v$v.master' '$S/in'; sync" "-h '$S' in"
	rm -f "$S/v$v.master" "$S/in"
done
mkdir "$S/many.master"
"$gen" -v 1 -s 16K -n "$files" "$S/many.master"
age "$S/many.master"/*
names=$(cd "$S/many.master" && ls | tr '\n' ' ')
compare "$files files of 16K" \
	"rm -rf '$S/many'; cp -r $keep '$S/many.master' '$S/many'; sync" "-h '$S/many' $names"
