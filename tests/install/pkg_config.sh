#!/bin/sh
# A program built with the system C compiler and `pkg-config --cflags --libs
# vesk` against the installed tree alone links -lvesk, loads libvesk-3.3.so
# and upgrades a file.
set -eu
test=install.pkg_config
. "$(dirname "$0")/common.sh"
need pkg-config cc ldd
start

prefix=$scratch/prefix
install_tree "$prefix"
lib=$prefix/$VESK_LIBDIR
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH

modversion=$(pkg-config --modversion vesk) || fail "pkg-config finds no vesk in $PKG_CONFIG_PATH"
[ "$modversion" = "$version" ] || fail "pkg-config --modversion vesk: $modversion"
# variable_is NAME DIR: vesk.pc's NAME is the directory DIR.
variable_is() {
	got=$(pkg-config --variable="$1" vesk)
	[ "$(readlink -f "$got")" = "$(readlink -f "$2")" ] ||
		fail "vesk.pc's $1 is $got, not $2"
}
variable_is includedir "$prefix/$VESK_INCLUDEDIR"
variable_is libdir "$lib"

flags=$(pkg-config --cflags --libs vesk)
# shellcheck disable=SC2086 # the flags are words
cc ${VESK_CFLAGS:-} -Wall -Wextra -Werror -o "$scratch/client" "$here/client.c" $flags \
	>"$scratch/cc.log" 2>&1 || fail "cc ... $flags failed: $(cat "$scratch/cc.log")"

expect_loaded "$scratch/client" "$lib/libvesk-3.3.so" LD_LIBRARY_PATH="$lib"
upgraded_by "$prefix/$VESK_BINDIR/vesk_inspect" "vesk $version" \
	LD_LIBRARY_PATH="$lib" "$scratch/client"
