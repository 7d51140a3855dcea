#!/bin/sh
# The uninstall target removes every file and link that the last install of
# the build tree put in place, and the directories that install made where
# they are left empty, a second install into the same prefix included.
# Other software's files stay, and so do the directories that hold them,
# every directory that was there before the install, and what an earlier
# install put elsewhere.
set -eu
test=install.uninstall
. "$(dirname "$0")/common.sh"
start

# install_to PREFIX: the build tree installed there, not moved, since the
# uninstall takes the paths the install recorded.
install_to() {
	"$VESK_CMAKE" --install "$build" --prefix "$1" >"$scratch/install.log" 2>&1 ||
		fail "cmake --install failed: $(cat "$scratch/install.log")"
}
uninstall() {
	"$VESK_CMAKE" --build "$build" --target uninstall >"$scratch/uninstall.log" 2>&1 ||
		fail "the uninstall failed: $(cat "$scratch/uninstall.log")"
}
# listing ROOT: every directory (ending in /) and file below ROOT.
listing() {
	(cd "$1" && find . -mindepth 1 \( -type d -printf '%P/\n' -o -printf '%P\n' \)) |
		LC_ALL=C sort
}
# with_parents PATH...: each PATH and every directory above it below the
# prefix, as listing() writes them.
with_parents() {
	for path in "$@"; do
		echo "$path"
		dir=${path%/}
		while [ "${dir%/*}" != "$dir" ]; do
			dir=${dir%/*}
			echo "$dir/"
		done
	done | LC_ALL=C sort -u
}
# left_is ROOT PATH...: exactly PATH... and their parents are under ROOT.
left_is() {
	root=$1
	shift
	listing "$root" >"$scratch/left"
	with_parents "$@" >"$scratch/expected"
	diff -u "$scratch/expected" "$scratch/left" >"$scratch/left.diff" ||
		fail "the uninstall left in $root other than expected:
$(cat "$scratch/left.diff")"
}
# others ROOT PATH...: another program's files at PATH... under ROOT.
others() {
	root=$1
	shift
	for file in "$@"; do
		mkdir -p "$(dirname "$root/$file")"
		echo other >"$root/$file"
	done
}

earlier=$scratch/earlier
install_to "$earlier"

# A prefix that does not exist, nor its parent, installed twice: all goes.
made=$scratch/made/prefix
install_to "$made"
install_to "$made"
check_files "$made" "the installed tree"
uninstall
[ ! -e "$scratch/made" ] || fail "the uninstall left in a prefix it made:
$(listing "$scratch/made")"

# A prefix with directories already there, one empty, one with another
# program's file; after the install other software puts files in two that
# the install made.
kept=$scratch/kept
mkdir -p "$kept/$VESK_BINDIR" "$kept/$VESK_MANDIR/man3"
others "$kept" "$VESK_LIBDIR/libother.so"
install_to "$kept"
others "$kept" "$VESK_INCLUDEDIR/other.h" "$VESK_LIBDIR/cmake/other/other-config.cmake"
others_files="$VESK_LIBDIR/libother.so $VESK_INCLUDEDIR/other.h
$VESK_LIBDIR/cmake/other/other-config.cmake"
uninstall
# shellcheck disable=SC2086 # one path a word
left_is "$kept" "$VESK_BINDIR/" "$VESK_MANDIR/man3/" $others_files
for file in $others_files; do
	[ "$(cat "$kept/$file")" = other ] || fail "$file changed"
done
check_files "$earlier" "the tree of the earlier install"

# A second uninstall has nothing recorded: a file another install put since
# at one of the same paths stays, and so does its directory.
others "$kept" "$VESK_BINDIR/vesk_upgrade"
uninstall
[ "$(cat "$kept/$VESK_BINDIR/vesk_upgrade" 2>/dev/null)" = other ] ||
	fail "a second uninstall removed $VESK_BINDIR/vesk_upgrade, which another install put there"
check_files "$earlier" "the tree of the earlier install, after a second uninstall"
