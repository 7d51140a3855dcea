#!/bin/sh
# vesk.pc is written for the prefix it is installed to.  Installed with
# --prefix, pkg-config gives that tree's flags, and a program built with them
# by the system's C compiler links -lvesk, loads the tree's libvesk-3.3.so
# and upgrades a file.  Installed under DESTDIR, it names the prefix without
# DESTDIR; a tree moved afterwards is found with --define-variable=prefix.
set -eu
test=install.pkg_config
. "$(dirname "$0")/common.sh"
cc=${VESK_SYSTEM_CC:-cc}
need pkg-config "$cc" ldd
case $VESK_LIBDIR$VESK_INCLUDEDIR in
/*) skip "CMAKE_INSTALL_LIBDIR or CMAKE_INSTALL_INCLUDEDIR is absolute, so no prefix moves them" ;;
esac
start

# variable_is NAME VALUE [OPTION]: vesk.pc's NAME is exactly VALUE.
variable_is() {
	got=$(pkg-config ${3:+"$3"} --variable="$1" vesk)
	[ "$got" = "$2" ] || fail "vesk.pc's $1 is $got, not $2${3:+ (with $3)}"
}

prefix=$scratch/prefix
"$VESK_CMAKE" --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
	fail "cmake --install failed: $(cat "$scratch/install.log")"
! grep -i warning "$scratch/install.log" || fail "the install warned"
lib=$prefix/$VESK_LIBDIR
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH
modversion=$(pkg-config --modversion vesk) || fail "pkg-config finds no vesk in $PKG_CONFIG_PATH"
[ "$modversion" = "$version" ] || fail "pkg-config --modversion vesk: $modversion"
variable_is prefix "$prefix"
variable_is libdir "$lib"
variable_is includedir "$prefix/$VESK_INCLUDEDIR"

flags=$(pkg-config --cflags --libs vesk)
# shellcheck disable=SC2086 # the flags are words
"$cc" ${VESK_CFLAGS:-} -Wall -Wextra -Werror -o "$scratch/client" "$here/client.c" $flags \
	>"$scratch/cc.log" 2>&1 || fail "$cc ... $flags failed: $(cat "$scratch/cc.log")"
expect_loaded "$scratch/client" "$lib/libvesk-3.3.so" LD_LIBRARY_PATH="$lib"
upgraded_by "$prefix/$VESK_BINDIR/vesk_inspect" "vesk $version" \
	LD_LIBRARY_PATH="$lib" "$scratch/client"
# A failure's detail, as the program has it from the library: plain text,
# where the report escapes the backslash.
missing="$scratch/no such\\file"
status=0
out=$(LD_LIBRARY_PATH="$lib" "$scratch/client" "$missing" 2>"$scratch/client.err") || status=$?
[ "$status" -eq 1 ] || fail "the client ended with $status on a missing file"
[ "$out" = "vesk $version
detail: opening $missing" ] || fail "the client printed: $out"
grep -qF "client: $scratch/no such\\\\file: No such file or directory (opening $scratch/no such\\\\file)" \
	"$scratch/client.err" || fail "the client reported: $(cat "$scratch/client.err")"

# A staged install, as a package build makes it, for a prefix that is not
# there; then the tree moved.
staged=/nonexistent/vesk-prefix
DESTDIR=$scratch/dest "$VESK_CMAKE" --install "$build" --prefix "$staged" \
	>"$scratch/install.log" 2>&1 || fail "cmake --install failed: $(cat "$scratch/install.log")"
PKG_CONFIG_PATH=$scratch/dest$staged/$VESK_LIBDIR/pkgconfig
variable_is prefix "$staged"
variable_is libdir "$staged/$VESK_LIBDIR"
moved=$scratch/moved
mv "$scratch/dest$staged" "$moved"
PKG_CONFIG_PATH=$moved/$VESK_LIBDIR/pkgconfig
variable_is libdir "$moved/$VESK_LIBDIR" --define-variable=prefix="$moved"
variable_is includedir "$moved/$VESK_INCLUDEDIR" --define-variable=prefix="$moved"
