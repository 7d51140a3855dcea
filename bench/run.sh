#!/bin/bash
# Measures vesk_upgrade side by side with the least work of the same kind:
# each pair of commands is timed in alternating rounds by hyperfine, every
# timed run starting from a freshly restored input that is in the page cache
# and clean (synced), so neither command pays for the other's writeback.
# Prints a table of medians and ratios; exits 1 when a ratio misses its bar.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
size=1G
rss_size=4G
files=1000
file_size=16K
page_size=4096
runs=5
dir=
build=
bars=1
keep=0

usage() {
	cat >&2 <<'EOF'
usage: bench/run.sh [--size 1G] [--rss-size 4G] [--files 1000] [--file-size 16K]
                    [--page-size 4096] [--runs 5] [--dir DIR] [--build DIR]
                    [--no-bars] [--keep]
  --size       the large file of the format 1 and format 2 pairs
  --rss-size   the second, larger file whose peak memory is measured, and the
               second cloned on XFS
  --files      how many small files one invocation upgrades, of --file-size each
  --runs       timed runs of each command of a pair, in alternating rounds
  --dir        scratch directory (default: a new one under ${TMPDIR:-/var/tmp});
               its file system is the one measured
  --build      a build tree to take the programs from (default: build-bench,
               configured as Release and built first)
  --no-bars    print the table but always exit 0 (for smoke runs)
  --keep       leave the scratch files behind
EOF
	exit 2
}

while [ $# -gt 0 ]; do
	case $1 in
	--size) size=$2; shift 2 ;;
	--rss-size) rss_size=$2; shift 2 ;;
	--files) files=$2; shift 2 ;;
	--file-size) file_size=$2; shift 2 ;;
	--page-size) page_size=$2; shift 2 ;;
	--runs) runs=$2; shift 2 ;;
	--dir) dir=$2; shift 2 ;;
	--build) build=$2; shift 2 ;;
	--no-bars) bars=0; shift ;;
	--keep) keep=1; shift ;;
	*) usage ;;
	esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $files =~ ^[1-9][0-9]*$ ]] || usage

for tool in hyperfine; do
	command -v $tool >/dev/null || { echo "bench/run.sh: $tool is missing (.ci/install-deps installs it)" >&2; exit 1; }
done

if [ -z "$build" ]; then
	build=$here/../build-bench
	echo "building $build (Release)" >&2
	cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" -j"$(nproc)" --target vesk_upgrade vesk_inspect \
		vesk_benchgen vesk_safe_replace vesk_peak_rss >/dev/null
fi
build=$(cd "$build" && pwd)
upgrade=$build/tool/vesk_upgrade
inspect=$build/inspect/vesk_inspect
gen=$build/bench/vesk_benchgen
safe_replace=$build/bench/vesk_safe_replace
peak_rss=$build/bench/vesk_peak_rss

if [ -n "$dir" ]; then
	mkdir -p "$dir"
	S=$(cd "$dir" && pwd)/vesk-bench.$$
	mkdir "$S"
else
	S=$(mktemp -d "${TMPDIR:-/var/tmp}/vesk-bench.XXXXXX")
fi
[ "$keep" = 1 ] || trap 'rm -rf "$S"' EXIT
log=$S/hyperfine.log

note() { echo "$*" >&2; }

# The page size, page count and record count that vesk_inspect reports for
# a file, which an upgrade keeps (except the page count of format 1).
# (vesk_inspect's status 1 only says the file needs the upgrade.)
shape() {
	{ "$inspect" "$1" || [ $? -eq 1 ]; } |
		sed -E 's/^[^:]*: format ([0-9]+), page size ([0-9]+), ([0-9]+) pages, ([0-9]+) records.*/\1 \2 \3 \4/'
}

# check SHAPE UPGRADED: the upgraded file is format 3 with the page size
# and records of the original, whose shape was SHAPE; a format 2 file keeps
# its page count too.
check() {
	local v ps pc rc v3 ps3 pc3 rc3
	read -r v ps pc rc <<<"$1"
	read -r v3 ps3 pc3 rc3 < <(shape "$2")
	if [ "$v3" != 3 ] || [ "$ps3" != "$ps" ] || [ "$rc3" != "$rc" ] ||
		{ [ "$v" = 2 ] && [ "$pc3" != "$pc" ]; }; then
		echo "bench/run.sh: $2 ($v3 $ps3 $pc3 $rc3) is not the upgrade of a file of $1" >&2
		exit 1
	fi
}

median() {
	sort -g | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

# pair NAME PREPARE UPGRADE BASELINE: runs rounds of both commands, the
# order flipped each round, and leaves the medians in NAME.upgrade and
# NAME.baseline.  A first round is not counted: it runs while the disk may
# still be busy with the inputs just written.
pair() {
	local name=$1 prepare=$2 a=$3 b=$4 r
	: >"$S/$name.times"
	for ((r = 0; r <= runs; r++)); do
		local order=(-n upgrade "$a" -n baseline "$b")
		((r % 2 == 1)) || order=(-n baseline "$b" -n upgrade "$a")
		hyperfine --runs 1 --style basic --prepare "$prepare" "${order[@]}" \
			--export-csv "$S/round.csv" >>"$log" 2>&1 ||
			{ cat "$log" >&2; exit 1; }
		((r > 0)) || continue
		# command,mean,...: the mean of one run is its time.
		awk -F, 'NR > 1 { print $1, $2 }' "$S/round.csv" >>"$S/$name.times"
	done
	note "  $(awk '{ printf "%s %.3f  ", $1, $2 }' "$S/$name.times")"
	for cmd in upgrade baseline; do
		awk -v c=$cmd '$1 == c { print $2 }' "$S/$name.times" | median >"$S/$name.$cmd"
	done
}

note "scratch: $S"
note "generating inputs"
"$gen" -v 1 -p "$page_size" -s "$size" "$S/v1.master"
"$gen" -v 2 -p "$page_size" -s "$size" "$S/v2.master"
mkdir "$S/many.master"
"$gen" -v 1 -p "$page_size" -s "$file_size" -n "$files" "$S/many.master"
sync

# One large pair: the input restored from its master, everything on disk;
# then the upgrade in place against cp of the same input over a copy of the
# same size and a flush of it.  The upgrade frees the blocks of the file it
# replaces, so cp frees those of the file it overwrites: on a file system
# mounted with discard that is no small part of both.  The copy is dropped
# from the page cache: cp would otherwise write into the pages it frees as
# it truncates, while the upgrade, which keeps the original until the end,
# takes pages the system has not used lately, and on a virtual machine
# whose host backs memory lazily those cost a fault each (twice the time of
# the whole copy on the machine the README shows).
large() {
	local v=$1
	local prepare="cp --reflink=never '$S/v$v.master' '$S/in'; cp --reflink=never '$S/v$v.master' '$S/copy'; sync; dd if='$S/copy' iflag=nocache count=0 status=none"
	note "format $v: $runs rounds and one not counted"
	pair "f$v" "$prepare" "'$upgrade' -h '$S' in" "cp '$S/in' '$S/copy' && sync '$S/copy'"
	# Once more, outside the timing, for its peak memory and its result.
	sh -c "$prepare"
	"$peak_rss" "$upgrade" -h "$S" in >"$S/rss.f$v.small"
	check "$(shape "$S/v$v.master")" "$S/in"
}
large 1
large 2
rm -f "$S/in" "$S/copy" "$S/v1.master" "$S/v2.master"

(cd "$S/many.master" && ls) >"$S/many.list"
many_args=$(sed "s|^|'$S/many/|; s|\$|'|" "$S/many.list" | tr '\n' ' ')
prepare="rm -rf '$S/many'; cp -a '$S/many.master' '$S/many'; sync"
note "$files files: $runs rounds and one not counted"
pair many "$prepare" "'$upgrade' $many_args" "'$safe_replace' $many_args"
sh -c "$prepare"
"$upgrade" -h "$S/many" $(cat "$S/many.list")
while read -r f; do check "$(shape "$S/many.master/$f")" "$S/many/$f"; done <"$S/many.list"
rm -rf "$S/many" "$S/many.master"

# Peak memory on the larger file, each format, generated in place.
for v in 1 2; do
	note "peak memory, format $v, $rss_size"
	"$gen" -v $v -p "$page_size" -s "$rss_size" "$S/big"
	before=$(shape "$S/big")
	sync
	"$peak_rss" "$upgrade" -h "$S" big >"$S/rss.f$v.big"
	check "$before" "$S/big"
	rm -f "$S/big"
done

# Format 2 where the file system clones, as users of XFS and btrfs meet it:
# on a loop-mounted XFS with reflink, at --size and --rss-size, against the
# least safe clone replacement (FICLONE, fsync, owner and mode, rename,
# fsync of the folder); and the space one upgrade takes there, outside the
# timing, which must stay under 1% of the file.  Needs root to mount.
X=$S/xfs
clone_skip=
if [ "$(id -u)" -ne 0 ]; then
	clone_skip="needs root to mount a file system"
elif ! command -v mkfs.xfs >/dev/null; then
	clone_skip="mkfs.xfs is missing (.ci/install-deps installs it)"
else
	image_mib=$(( ($(numfmt --from=iec "$rss_size") * 3 / 2 >> 20) + 512 ))
	mkdir "$X"
	truncate -s "${image_mib}M" "$S/xfs.img"
	if mkfs.xfs -q -m reflink=1 "$S/xfs.img" && mount -o loop "$S/xfs.img" "$X"; then
		trap 'umount "$X"; [ "$keep" = 1 ] || rm -rf "$S"' EXIT
	else
		clone_skip="no XFS with reflink could be mounted here"
	fi
fi
free_bytes() { echo $(( $(stat -f -c '%a * %S' "$1") )); }
cloned() { # size name
	local sz=$1 name=$2 before after
	"$gen" -v 2 -p "$page_size" -s "$sz" "$X/$name.master"
	sync
	local prepare="cp --reflink=always '$X/$name.master' '$X/in'; sync"
	note "format 2 cloned, $sz: $runs rounds and one not counted"
	pair "$name" "$prepare" "'$upgrade' -h '$X' in" "'$safe_replace' --clone '$X/in'"
	sh -c "$prepare"
	before=$(free_bytes "$X")
	"$upgrade" -h "$X" in
	sync
	after=$(free_bytes "$X")
	echo $(( before - after )) >"$S/$name.space"
	numfmt --from=iec "$sz" >"$S/$name.size"
	check "$(shape "$X/$name.master")" "$X/in"
	rm -f "$X/in" "$X/$name.master"
}
if [ -z "$clone_skip" ]; then
	cloned "$size" c1
	cloned "$rss_size" c2
else
	note "format 2 cloned: skipped, $clone_skip"
fi

# The table.
failed=0
row() { printf '%-34s %12s %12s %7s %7s %7s  %s\n' "$@"; }
# Sets result, and failed when the value is above its bar.
verdict() { # value bar
	result=ok
	awk -v x="$1" -v b="$2" 'BEGIN { exit !(x <= b) }' || { result=MISSED; failed=1; }
}
timed() { # name label bar aim
	local u b ratio
	u=$(cat "$S/$1.upgrade") b=$(cat "$S/$1.baseline")
	ratio=$(awk -v u="$u" -v b="$b" 'BEGIN { printf "%.2f", u / b }')
	verdict "$ratio" "$3"
	row "$2" "$(printf '%.3f s' "$u")" "$(printf '%.3f s' "$b")" "$ratio" "$3" "$4" "$result"
}
space() { # name label
	local taken size
	taken=$(cat "$S/$1.space") size=$(cat "$S/$1.size")
	verdict "$taken" $(( size / 100 ))
	row "$2" "$(awk -v b="$taken" 'BEGIN { printf "%.1f MiB", b / 1048576 }')" - - \
		"1%" - "$result"
}
memory() { # file label
	local kib
	kib=$(cat "$S/$1")
	verdict "$kib" 16384
	row "$2" "$(awk -v k="$kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')" - - "16 MiB" "8 MiB" "$result"
}

echo
echo "vesk_upgrade against the least work of its kind: medians of $runs runs each, alternating;"
echo "inputs in the page cache and clean before every run; $(nproc) cores;" \
	"$(findmnt -n -o FSTYPE -T "$S" 2>/dev/null || stat -f -c %T "$S") at $(dirname "$S")"
echo
row work vesk_upgrade baseline ratio bar aim result
timed f1 "format 1 -> 3, $size" 1.3 1.1
timed f2 "format 2 -> 3, $size" 1.1 1.0
timed many "$files files of $file_size, format 1" 1.2 1.0
memory rss.f1.small "peak RSS, format 1, $size"
memory rss.f1.big "peak RSS, format 1, $rss_size"
memory rss.f2.small "peak RSS, format 2, $size"
memory rss.f2.big "peak RSS, format 2, $rss_size"
if [ -z "$clone_skip" ]; then
	timed c1 "format 2 -> 3, $size, XFS clone" 1.5 -
	timed c2 "format 2 -> 3, $rss_size, XFS clone" 1.5 -
	space c1 "space taken, $size, XFS clone"
	space c2 "space taken, $rss_size, XFS clone"
else
	row "format 2 -> 3, XFS clone" skipped - - 1.5 - "($clone_skip)"
fi
echo
echo "baseline: 'cp A B && sync B' of the same input, over a B of the same size, for"
echo "one large file; for the small files, vesk_safe_replace, one process copying"
echo "each beside itself, fsync, owner and mode, rename over it, fsync of the folder;"
echo "for the clones, vesk_safe_replace --clone, the same with FICLONE for the copy."

if [ "$failed" = 1 ] && [ "$bars" = 1 ]; then
	echo "bench/run.sh: a bar was missed" >&2
	exit 1
fi
exit 0
