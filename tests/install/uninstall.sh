#!/bin/sh
# The uninstall target removes every file and link that the last install of
# the build tree put in place, and the CMake package's own directory; other
# software's files in the same directories stay, and so do the directories,
# and so does what an earlier install put elsewhere.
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

earlier=$scratch/earlier
prefix=$scratch/prefix
install_to "$earlier"
install_to "$prefix"
check_files "$prefix" "the installed tree"
others="$VESK_BINDIR/other
$VESK_INCLUDEDIR/other.h
$VESK_LIBDIR/libother.so
$VESK_LIBDIR/pkgconfig/other.pc
$VESK_LIBDIR/cmake/other/other-config.cmake
$VESK_MANDIR/man1/other.1
$VESK_MANDIR/man3/other.3"
for file in $others; do
	mkdir -p "$(dirname "$prefix/$file")"
	echo other >"$prefix/$file"
done

uninstall
installed_files "$prefix" >"$scratch/left"
printf '%s\n' "$others" | LC_ALL=C sort >"$scratch/others"
diff -u "$scratch/others" "$scratch/left" >"$scratch/left.diff" ||
	fail "the uninstall did not leave exactly the other software's files:
$(cat "$scratch/left.diff")"
for file in $others; do
	[ "$(cat "$prefix/$file")" = other ] || fail "$file changed"
done
[ ! -e "$prefix/$VESK_LIBDIR/cmake/vesk" ] || fail "$VESK_LIBDIR/cmake/vesk is left"
for dir in "$VESK_BINDIR" "$VESK_INCLUDEDIR" "$VESK_LIBDIR/pkgconfig" \
	"$VESK_MANDIR/man1" "$VESK_MANDIR/man3"; do
	[ -d "$prefix/$dir" ] || fail "the shared directory $dir was removed"
done
check_files "$earlier" "the tree of the earlier install"

# A second uninstall has nothing recorded: a file another install put since
# at one of the same paths stays.
echo another >"$prefix/$VESK_BINDIR/vesk_upgrade"
uninstall
[ "$(cat "$prefix/$VESK_BINDIR/vesk_upgrade" 2>/dev/null)" = another ] ||
	fail "a second uninstall removed $VESK_BINDIR/vesk_upgrade, which another install put there"
check_files "$earlier" "the tree of the earlier install, after a second uninstall"
