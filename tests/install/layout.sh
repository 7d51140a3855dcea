#!/bin/sh
# cmake --install puts the programs, the library with its development link,
# the header, vesk.pc, the CMake package and the manual pages where
# GNUInstallDirs says, nothing else, and the installed tool runs with the
# installed library alone.
set -eu
test=install.layout
. "$(dirname "$0")/common.sh"
need readelf ldd
start

prefix=$scratch/prefix
install_tree "$prefix"
check_files "$prefix" "the installed tree"

lib=$prefix/$VESK_LIBDIR
[ -f "$lib/libvesk-3.3.so" ] && [ ! -L "$lib/libvesk-3.3.so" ] ||
	fail "$lib/libvesk-3.3.so is not a regular file"
[ -L "$lib/libvesk.so" ] && [ "$(readlink "$lib/libvesk.so")" = libvesk-3.3.so ] ||
	fail "$lib/libvesk.so is not a link to libvesk-3.3.so: $(ls -l "$lib/libvesk.so")"
soname=$(readelf -d "$lib/libvesk-3.3.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libvesk-3.3.so ] || fail "SONAME of libvesk-3.3.so: '$soname'"

for pair in "include/vesk.h $VESK_INCLUDEDIR/vesk.h" \
	"tool/vesk_upgrade.1 $VESK_MANDIR/man1/vesk_upgrade.1" \
	"inspect/vesk_inspect.1 $VESK_MANDIR/man1/vesk_inspect.1" \
	"upgrade_tree/vesk_upgrade_tree.1 $VESK_MANDIR/man1/vesk_upgrade_tree.1"; do
	set -- $pair
	cmp "$source_dir/$1" "$prefix/$2" || fail "$prefix/$2 is not $1"
done

# Section 3: each page as the source has it, and every other name a
# one-line page that sources one of them.
man3=$prefix/$VESK_MANDIR/man3
for name in $(man3_names); do
	if [ -f "$source_dir/include/man3/$name.3" ]; then
		cmp "$source_dir/include/man3/$name.3" "$man3/$name.3" ||
			fail "$man3/$name.3 is not include/man3/$name.3"
		continue
	fi
	line=$(cat "$man3/$name.3")
	target=${line#.so man3/}
	[ "$line" != "$target" ] && [ -f "$source_dir/include/man3/$target" ] ||
		fail "$VESK_MANDIR/man3/$name.3 does not source a page of include/man3: $line"
done

bin=$prefix/$VESK_BINDIR
expect_loaded "$bin/vesk_upgrade" "$lib/libvesk-3.3.so"
expect 0 "vesk $version" "$bin/vesk_upgrade" -V
upgraded_by "$bin/vesk_inspect" "" "$bin/vesk_upgrade" --
