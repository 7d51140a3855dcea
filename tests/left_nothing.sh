#!/bin/bash
# Usage: left_nothing.sh BUILD_DIR SOURCE_DIR
# After every other test of a run: that they left nothing behind.  Each
# scratch directory the support layer made (BUILD_DIR/Testing/scratch-made)
# is gone, and nothing is mounted on or under it; no process runs with one
# in its arguments, as its working directory or among its open files, nor
# runs a program of the build tree; and where the build or source tree is
# another user's, no file in it that the run made is root's.  Prints what
# it found, and exits 1 then.
set -uo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
log=$build/Testing/scratch-made
stamp=$build/Testing/suite-began
found=0

tell() {
	echo "left behind: $*"
	found=1
}

# Only this run's own: the directories its tests made, and the build tree.
places=()
if [ -f "$log" ]; then
	mapfile -t places < <(sort -u "$log")
fi

for dir in "${places[@]}"; do
	if [ -e "$dir" ] || [ -L "$dir" ]; then
		tell "scratch directory $dir ($(stat -c %U "$dir" 2>/dev/null))"
	fi
done

# A mount point as /proc/self/mountinfo names it escapes blanks in octal.
while read -r _ _ _ _ point _; do
	point=$(printf '%b' "$point")
	for dir in "${places[@]}"; do
		case $point/ in
		"$dir"/*) tell "mount on $point" ;;
		esac
	done
done </proc/self/mountinfo

# The processes of this run: not this check, nor what runs it (ctest).
ours=" $$ "
pid=$$
while [ "$pid" -gt 1 ]; do
	pid=$(awk '/^PPid:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
	ours+="$pid "
done
refers() {
	local dir
	for dir in "${places[@]}"; do
		case $1 in
		*"$dir"/* | *"$dir") return 0 ;;
		esac
	done
	return 1
}
# What each process holds, in one pass: its working directory, its program
# and its open files.
declare -A holds
while read -r link target; do
	pid=${link#/proc/}
	pid=${pid%%/*}
	if [ "${link##*/}" = exe ]; then
		case $target in
		"$build"/*) holds[$pid]=1 ;;
		esac
	fi
	! refers "$target" || holds[$pid]=1
done < <(find /proc/[0-9]*/cwd /proc/[0-9]*/exe /proc/[0-9]*/fd -maxdepth 1 -type l \
	-printf '%p %l\n' 2>/dev/null)
for proc in /proc/[0-9]*; do
	pid=${proc#/proc/}
	case $ours in
	*" $pid "*) continue ;;
	esac
	mapfile -d "" -t argv 2>/dev/null <"$proc/cmdline" || continue
	[ ${#argv[@]} -gt 0 ] || continue
	found_in=
	for arg in "${argv[@]}"; do
		refers "$arg" && found_in=1
	done
	if [ -n "$found_in" ] || [ -n "${holds[$pid]:-}" ]; then
		tell "process $pid ($(<"$proc/comm")): ${argv[*]}"
	fi
done

# Root's files in a tree of another user's block that user's next run.
# ctest's own logs are left out.
if [ -f "$stamp" ]; then
	for tree in "$build" "$source"; do
		[ "$(stat -c %u "$tree")" != 0 ] || continue
		while IFS= read -r -d '' file; do
			tell "root's file $file"
		done < <(find "$tree" \( -path "$build/Testing/Temporary" -o \
			\( -path "$build" -a ! -samefile "$tree" \) \) -prune -o \
			-newer "$stamp" -uid 0 -print0 2>/dev/null)
	done
fi

exit "$found"
