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
big_files=100
big_file_size=64M
jobs="2 4 8 16"
thread_jobs="4 16 64"
page_size=4096
leftover_names="2500 5000 10000 40000"
runs=5
dir=
build=
bars=1
keep=0

usage() {
	cat >&2 <<'EOF'
usage: bench/run.sh [--size 1G] [--rss-size 4G] [--files 1000] [--file-size 16K]
                    [--big-files 100] [--big-file-size 64M] [--jobs "2 4 8 16"]
                    [--thread-jobs "4 16 64"]
                    [--page-size 4096] [--leftover-names "2500 5000 10000 40000"]
                    [--runs 5] [--dir DIR] [--build DIR] [--no-bars] [--keep]
  --size       the large file of the format 1 and format 2 pairs
  --rss-size   the second, larger file whose peak memory is measured, and the
               second cloned on XFS
  --files      how many small files one invocation upgrades, of --file-size each
  --big-files  how many large files vesk_upgrade_tree upgrades, of --big-file-size
  --jobs       the -j values vesk_upgrade_tree is tried at, besides 1; the
               fastest is its best -j
  --thread-jobs  the -j values vesk_upgrade_tree is held to, on the small
               files, against as many replacements at once on as many threads
  --leftover-names  the folders of that many names of one damaged file, each
               with a leftover's name beside it, that vesk_upgrade_tree goes
               through; the first is the one the others are held to, per name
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
	--big-files) big_files=$2; shift 2 ;;
	--big-file-size) big_file_size=$2; shift 2 ;;
	--jobs) jobs=$2; shift 2 ;;
	--thread-jobs) thread_jobs=$2; shift 2 ;;
	--page-size) page_size=$2; shift 2 ;;
	--leftover-names) leftover_names=$2; shift 2 ;;
	--runs) runs=$2; shift 2 ;;
	--dir) dir=$2; shift 2 ;;
	--build) build=$2; shift 2 ;;
	--no-bars) bars=0; shift ;;
	--keep) keep=1; shift ;;
	*) usage ;;
	esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $files =~ ^[1-9][0-9]*$ && $big_files =~ ^[1-9][0-9]*$ &&
	$jobs =~ ^[1-9][0-9]*( [1-9][0-9]*)*$ && $thread_jobs =~ ^[1-9][0-9]*( [1-9][0-9]*)*$ &&
	$leftover_names =~ ^[1-9][0-9]*( [1-9][0-9]*)*$ ]] || usage

for tool in hyperfine script strace; do
	command -v $tool >/dev/null || { echo "bench/run.sh: $tool is missing (.ci/install-deps installs it)" >&2; exit 1; }
done

if [ -z "$build" ]; then
	build=$here/../build-bench
	echo "building $build (Release)" >&2
	cmake -S "$here/.." -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" -j"$(nproc)" --target vesk_upgrade vesk_inspect \
		vesk_upgrade_tree vesk_benchgen vesk_safe_replace vesk_peak_rss >/dev/null
fi
build=$(cd "$build" && pwd)
upgrade=$build/tool/vesk_upgrade
inspect=$build/inspect/vesk_inspect
tree=$build/upgrade_tree/vesk_upgrade_tree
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

# The inputs' modification time: older than the 2 seconds within which the
# library checksums a file, since a write in the same tick would not move
# it, and not in whole seconds, which it checksums too.  Restores keep it.
old_time='2020-01-01 12:00:00.500000000'
age() { touch -d "$old_time" "$@"; }

# calls FILE COMMAND...: the system calls COMMAND makes, its threads and
# children too, outside the timing, into FILE.
calls() {
	local out=$1
	shift
	# LeakSanitizer cannot run under ptrace: a sanitized build's count
	# goes without it.
	ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
		strace -f -c -o "$S/strace.out" "$@" >/dev/null
	# % time, seconds, usecs/call, calls, [errors,] total
	awk '$NF == "total" { print $4 }' "$S/strace.out" >"$out"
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
age "$S/v1.master" "$S/v2.master" "$S/many.master"/*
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
	local prepare="cp -p --reflink=never '$S/v$v.master' '$S/in'; cp --reflink=never '$S/v$v.master' '$S/copy'; sync; dd if='$S/copy' iflag=nocache count=0 status=none"
	note "format $v: $runs rounds and one not counted"
	pair "f$v" "$prepare" "'$upgrade' -h '$S' in" "cp '$S/in' '$S/copy' && sync '$S/copy'"
	# Once more, outside the timing, for its peak memory and its result.
	sh -c "$prepare"
	"$peak_rss" "$upgrade" -h "$S" in >"$S/rss.f$v.small"
	check "$(shape "$S/v$v.master")" "$S/in"
}
large 1
large 2

# The format 1 file written just before the upgrade (its times made now,
# its bytes restored and flushed before) against the same file with its old
# times: what proving a just-written file unchanged costs.  Each side pays
# the same touch.
fresh_prepare="cp -p --reflink=never '$S/v1.master' '$S/fresh'; cp -p --reflink=never '$S/v1.master' '$S/aged'; sync"
note "format 1 written just before: $runs rounds and one not counted"
pair fresh "$fresh_prepare" "touch '$S/fresh' && '$upgrade' -h '$S' fresh" \
	"touch -d '$old_time' '$S/aged' && '$upgrade' -h '$S' aged"
sh -c "$fresh_prepare"
calls "$S/fresh.upgrade.calls" sh -c "touch '$S/fresh' && '$upgrade' -h '$S' fresh"
calls "$S/fresh.baseline.calls" sh -c "touch -d '$old_time' '$S/aged' && '$upgrade' -h '$S' aged"
check "$(shape "$S/v1.master")" "$S/fresh"
check "$(shape "$S/v1.master")" "$S/aged"
rm -f "$S/in" "$S/copy" "$S/fresh" "$S/aged" "$S/v1.master" "$S/v2.master"

(cd "$S/many.master" && ls) >"$S/many.list"
many_args=$(sed "s|^|'$S/many/|; s|\$|'|" "$S/many.list" | tr '\n' ' ')
prepare="rm -rf '$S/many'; cp -a '$S/many.master' '$S/many'; sync"
note "$files files: $runs rounds and one not counted"
pair many "$prepare" "'$upgrade' $many_args" "'$safe_replace' $many_args"
sh -c "$prepare"
"$upgrade" -h "$S/many" $(cat "$S/many.list")
while read -r f; do check "$(shape "$S/many.master/$f")" "$S/many/$f"; done <"$S/many.list"

# vesk_upgrade_tree on a folder of the same small files, and on one of
# --big-files large ones (copies of one master, so that the page cache
# holds the master once), at -j 1 and at its best -j, against the same
# safe replacements one after another and as many at once as its -j (xargs
# -P, each process replacing its share in turn).
(cd "$S/many.master" && ls) >"$S/many.list"
"$gen" -v 1 -p "$page_size" -s "$big_file_size" "$S/big.master"
age "$S/big.master"
: >"$S/big.list"
for ((i = 0; i < big_files; i++)); do printf 'g%05d.vesk\n' $i >>"$S/big.list"; done
restore_small="rm -rf '$S/tree'; cp -a '$S/many.master' '$S/tree'; sync"
restore_big="rm -rf '$S/tree'; mkdir '$S/tree'; while read -r f; do cp -p '$S/big.master' '$S/tree/'\$f; done <'$S/big.list'; sync"
safe_replacements() { # list at_once
	echo "cd '$S/tree' && xargs -a '$1' -d '\n' -P $2 -n $(( ($(wc -l <"$1") + $2 - 1) / $2 )) '$safe_replace'"
}
# best_jobs NAME RESTORE: the -j of the fastest of two runs at each of
# --jobs, one value after another.
best_jobs() {
	local name=$1 restore=$2 j best= best_time=
	for j in $jobs; do
		hyperfine --runs 2 --style basic --prepare "$restore" -n "j$j" "'$tree' -q -j $j '$S/tree'" \
			--export-csv "$S/round.csv" >>"$log" 2>&1 || { cat "$log" >&2; exit 1; }
		local t
		t=$(awk -F, 'NR == 2 { print $4 }' "$S/round.csv") # the median
		note "  $name -j $j: $t s"
		if [ -z "$best" ] || awk -v a="$t" -v b="$best_time" 'BEGIN { exit !(a < b) }'; then
			best=$j best_time=$t
		fi
	done
	echo "$best"
}
# check_tree LIST MASTER...: every file of the tree is the upgrade of its
# master.
check_tree() {
	local list=$1 master=$2 f
	while read -r f; do
		check "$(shape "${master:-$S/many.master/$f}")" "$S/tree/$f"
	done <"$list"
}

note "vesk_upgrade_tree, $files files of $file_size: choosing -j among $jobs"
small_best=$(best_jobs small "$restore_small")
[ -n "$small_best" ] || exit 1
note "vesk_upgrade_tree, $files files: $runs rounds and one not counted, each pair"
pair tree_small_1 "$restore_small" "'$tree' -j 1 '$S/tree'" "$(safe_replacements "$S/many.list" 1)"
pair tree_small_seq "$restore_small" "'$tree' -j $small_best '$S/tree'" "$(safe_replacements "$S/many.list" 1)"
pair tree_small_par "$restore_small" "'$tree' -j $small_best '$S/tree'" \
	"$(safe_replacements "$S/many.list" "$small_best")"
sh -c "$restore_small"
"$tree" -q -j "$small_best" "$S/tree"
check_tree "$S/many.list" ""

# vesk_upgrade_tree at each of --thread-jobs against the same replacements
# as many at once on as many threads of one process, on the same files
# dated an hour back; and the system calls each side makes a file.
cp -a "$S/many.master" "$S/hour.master"
touch -d '1 hour ago' "$S/hour.master"/*
restore_hour="rm -rf '$S/tree'; cp -a '$S/hour.master' '$S/tree'; sync"
many_tree_args=$(sed "s|^|'$S/tree/|; s|\$|'|" "$S/many.list" | tr '\n' ' ')
for j in $thread_jobs; do
	note "vesk_upgrade_tree -j $j against $j threads: $runs rounds and one not counted"
	pair "threads_$j" "$restore_hour" "'$tree' -q -j $j '$S/tree'" \
		"'$safe_replace' --threads $j $many_tree_args"
	sh -c "$restore_hour"
	calls "$S/threads_$j.upgrade.calls" "$tree" -q -j "$j" "$S/tree"
	check_tree "$S/many.list" ""
	sh -c "$restore_hour"
	calls "$S/threads_$j.baseline.calls" sh -c "'$safe_replace' --threads $j $many_tree_args"
done
rm -rf "$S/hour.master"

# Progress on a terminal (script gives the run one, for standard error)
# against the same run with standard error elsewhere; and, outside the
# timing, how often the line is redrawn.
note "progress: $runs rounds and one not counted"
pair progress "$restore_small" \
	"script -qec \"'$tree' -j $small_best '$S/tree' >/dev/null\" /dev/null" \
	"script -qec \"'$tree' -j $small_best '$S/tree' >/dev/null 2>/dev/null\" /dev/null"
sh -c "$restore_small"
start=$(date +%s.%N)
script -qec "'$tree' -j 1 '$S/tree' >/dev/null" "$S/typescript" >/dev/null
end=$(date +%s.%N)
# Each redraw begins with a carriage return and the files done.
redraws=$(tr '\r' '\n' <"$S/typescript" | grep -c '^[0-9][0-9]*/[0-9]* files, ' || :)
# The first is drawn at once; the others are the ones a second may hold.
awk -v n="$redraws" -v a="$start" -v b="$end" 'BEGIN { printf "%.1f\n", (n - 1) / (b - a) }' >"$S/redraw.rate"
note "  $redraws redraws in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"

# The detail of a refusal, as vesk_inspect -j takes it from vesk_db_detail
# for its JSON, against the same checks reported by the library itself
# (vesk_db_report_error, the detail escaped in the report): a line for each
# file either way, every file damaged in its first data page, so that every
# check fails with a detail.
note "detail: $runs rounds and one not counted"
sh -c "$restore_small"
while read -r f; do
	printf '\377\377' | dd of="$S/tree/$f" bs=1 seek=$((page_size + 4)) conv=notrunc status=none
done <"$S/many.list"
sync
damaged_args=$(sed "s|^|'$S/tree/|; s|\$|'|" "$S/many.list" | tr '\n' ' ')
pair detail "sync" "'$inspect' -j $damaged_args >/dev/null || [ \$? = 2 ]" \
	"'$inspect' $damaged_args 2>/dev/null || [ \$? = 2 ]"
sed "s|^|$S/tree/|" "$S/many.list" | xargs -d '\n' "$inspect" -j |
	grep -c '"detail": "page 1 at byte' >"$S/detail.count" || :
[ "$(cat "$S/detail.count")" = "$files" ] ||
	{ echo "bench/run.sh: $(cat "$S/detail.count") of $files damaged files were refused with a detail" >&2; exit 1; }
rm -rf "$S/tree" "$S/many" "$S/many.master"

note "vesk_upgrade_tree, $big_files files of $big_file_size: choosing -j among $jobs"
big_best=$(best_jobs big "$restore_big")
[ -n "$big_best" ] || exit 1
note "vesk_upgrade_tree, $big_files files: $runs rounds and one not counted, each pair"
pair tree_big_1 "$restore_big" "'$tree' -j 1 '$S/tree'" "$(safe_replacements "$S/big.list" 1)"
pair tree_big_par "$restore_big" "'$tree' -j $big_best '$S/tree'" \
	"$(safe_replacements "$S/big.list" "$big_best")"
sh -c "$restore_big"
"$tree" -q -j "$big_best" "$S/tree"
check_tree "$S/big.list" "$S/big.master"
rm -rf "$S/tree" "$S/big.master"

# Leftovers cost in proportion to a folder's names, not to their square:
# N names of one small damaged file (refused at once, so that the names are
# the work), each with a leftover's name beside it, all hard links, so that
# a million takes no room.  The upgrades remove the leftovers: the folder is
# made again for each run, at -j 1, outside hyperfine; the median of --runs.
"$gen" -v 1 -p "$page_size" -s 16K "$S/damaged"
printf '\377\377' | dd of="$S/damaged" bs=1 seek=$((page_size + 4)) conv=notrunc status=none
age "$S/damaged"
leftover_folder() { # N
	rm -rf "$S/left" "$S"/damaged.*
	mkdir "$S/left"
	# A copy of the file for each 20,000 names and leftovers: ext4 gives a
	# file 65,000 names at most.
	for ((c = 0; c <= $1 / 20000; c++)); do cp -p "$S/damaged" "$S/damaged.$c"; done
	perl -e 'for my $i (1 .. $ARGV[1]) {
		my ($f, $d) = (sprintf("f%07d", $i), "$ARGV[0]." . int($i / 20000));
		link($d, "$ARGV[2]/$f") && link($d, "$ARGV[2]/.$f.vesk-upgrade.Left0v") or die "$!\n" }' \
		"$S/damaged" "$1" "$S/left"
	sync
}
for n in $leftover_names; do
	note "leftovers: $n names, each with a leftover beside it"
	: >"$S/left.times"
	for ((r = 0; r < runs; r++)); do
		leftover_folder "$n"
		start=$(date +%s.%N)
		"$tree" -q -j 1 "$S/left" >/dev/null || [ $? = 1 ] ||
			{ echo "bench/run.sh: vesk_upgrade_tree failed on $n leftovers" >&2; exit 1; }
		end=$(date +%s.%N)
		awk -v a="$start" -v b="$end" 'BEGIN { print b - a }' >>"$S/left.times"
	done
	median <"$S/left.times" >"$S/left.$n"
	note "  $(printf '%.3f s' "$(cat "$S/left.$n")")"
done
rm -rf "$S/left" "$S"/damaged* "$S/left.times"

# Peak memory on the larger file, each format, generated in place.
for v in 1 2; do
	note "peak memory, format $v, $rss_size"
	"$gen" -v $v -p "$page_size" -s "$rss_size" "$S/big"
	age "$S/big"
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
	age "$X/$name.master"
	sync
	local prepare="cp -p --reflink=always '$X/$name.master' '$X/in'; sync"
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
verdict() { # value bar ("-": none, the value is shown)
	result=ok
	[ "$2" != - ] || { result=-; return; }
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
per_file() { # name label files: the system calls of each side, a file
	local u b
	u=$(awk -v c="$(cat "$S/$1.upgrade.calls")" -v n="$3" 'BEGIN { printf "%.1f", c / n }')
	b=$(awk -v c="$(cat "$S/$1.baseline.calls")" -v n="$3" 'BEGIN { printf "%.1f", c / n }')
	row "$2" "$u" "$b" "$(awk -v u="$u" -v b="$b" 'BEGIN { printf "%.2f", u / b }')" - - -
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
timed fresh "format 1, $size, written just before" 1.1 -
per_file fresh "  system calls" 1
timed tree_small_1 "tree, $files x $file_size, -j 1" - -
timed tree_small_seq "tree, $files x $file_size, -j $small_best" 0.25 -
timed tree_small_par "  against $small_best at once" 1.1 -
for j in $thread_jobs; do
	bar=-
	[ "$j" != 16 ] || bar=1.1
	timed "threads_$j" "tree -j $j against $j threads" "$bar" -
	per_file "threads_$j" "  system calls a file" "$files"
done
timed tree_big_1 "tree, $big_files x $big_file_size, -j 1" - -
timed tree_big_par "tree, $big_files x $big_file_size, -j $big_best" 1.1 -
timed progress "  progress on a terminal" 1.03 -
rate=$(cat "$S/redraw.rate")
verdict "$rate" 10
row "  progress redraws a second" "$rate" - - 10 - "$result"
timed detail "vesk_inspect -j, $files refused" 1.03 -
memory rss.f1.small "peak RSS, format 1, $size"
memory rss.f1.big "peak RSS, format 1, $rss_size"
memory rss.f2.small "peak RSS, format 2, $size"
memory rss.f2.big "peak RSS, format 2, $rss_size"
first=${leftover_names%% *}
for n in $leftover_names; do
	t=$(cat "$S/left.$n") t1=$(cat "$S/left.$first")
	# The time of a name here against its time in the first folder.
	ratio=$(awk -v t="$t" -v n="$n" -v t1="$t1" -v n1="$first" \
		'BEGIN { printf "%.2f", (t / n) / (t1 / n1) }')
	verdict "$ratio" 2
	row "tree, $n names and leftovers" "$(printf '%.3f s' "$t")" - "$ratio" 2 1 "$result"
done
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
echo "for the clones, vesk_safe_replace --clone, the same with FICLONE for the copy;"
echo "for the tree, vesk_safe_replace of the same files one after another, or as many"
echo "processes at once as its -j (xargs -P), each replacing its share in turn, or as"
echo "many threads at once in one process, each taking the next file (the files dated"
echo "an hour back); for the file written just before, the same file with its old time"
echo "(each side touched first); system calls counted by strace -f -c outside the"
echo "timing, the tool's children and threads included; for its"
echo "progress, the same run with standard error elsewhere than the terminal; for the"
echo "detail, vesk_inspect of the same damaged files, the library writing the reports;"
echo "for the leftovers, the ratio is the time of a name against its time among $first."

if [ "$failed" = 1 ] && [ "$bars" = 1 ]; then
	echo "bench/run.sh: a bar was missed" >&2
	exit 1
fi
exit 0
