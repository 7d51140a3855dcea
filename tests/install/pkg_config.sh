#!/bin/sh
# vesk.pc names the directories configured, absolute and written from
# ${prefix}; pointed at a tree installed elsewhere with
# --define-variable=prefix, it builds a program with the system C compiler
# that links -lvesk, loads libvesk-3.3.so and upgrades a file.
set -eu
test=install.pkg_config
. "$(dirname "$0")/common.sh"
cc=${VESK_SYSTEM_CC:-cc}
need pkg-config "$cc" ldd
case $VESK_LIBDIR$VESK_INCLUDEDIR in
/*) skip "CMAKE_INSTALL_LIBDIR or CMAKE_INSTALL_INCLUDEDIR is absolute, so no prefix moves them" ;;
esac
start

prefix=$scratch/prefix
install_tree "$prefix"
lib=$prefix/$VESK_LIBDIR
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH

modversion=$(pkg-config --modversion vesk) || fail "pkg-config finds no vesk in $PKG_CONFIG_PATH"
[ "$modversion" = "$version" ] || fail "pkg-config --modversion vesk: $modversion"
# variable_is NAME VALUE [OPTION]: vesk.pc's NAME is exactly VALUE.
variable_is() {
	got=$(pkg-config ${3:+"$3"} --variable="$1" vesk)
	[ "$got" = "$2" ] || fail "vesk.pc's $1 is $got, not $2${3:+ (with $3)}"
}
variable_is prefix "$VESK_PREFIX"
variable_is libdir "$VESK_FULL_LIBDIR"
variable_is includedir "$VESK_FULL_INCLUDEDIR"
moved=--define-variable=prefix=$prefix
variable_is libdir "$lib" "$moved"
variable_is includedir "$prefix/$VESK_INCLUDEDIR" "$moved"

flags=$(pkg-config "$moved" --cflags --libs vesk)
# shellcheck disable=SC2086 # the flags are words
"$cc" ${VESK_CFLAGS:-} -Wall -Wextra -Werror -o "$scratch/client" "$here/client.c" $flags \
	>"$scratch/cc.log" 2>&1 || fail "$cc ... $flags failed: $(cat "$scratch/cc.log")"

expect_loaded "$scratch/client" "$lib/libvesk-3.3.so" LD_LIBRARY_PATH="$lib"
upgraded_by "$prefix/$VESK_BINDIR/vesk_inspect" "vesk $version" \
	LD_LIBRARY_PATH="$lib" "$scratch/client"
