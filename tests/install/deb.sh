#!/bin/sh
# cpack -G DEB makes vesk_VERSION_ARCH.deb: the installed tree under /usr,
# Depends filled in from what its binaries link, and a shlibs entry for
# packages built against it; unpacked anywhere, its tool upgrades a file.
set -eu
test=install.deb
. "$(dirname "$0")/common.sh"
need dpkg-deb dpkg-shlibdeps dpkg file ldd
[ -x "$VESK_CPACK" ] || skip "$VESK_CPACK is not there"
start

# cpack's own working files (_CPack_Packages) go to the scratch directory
# too, never into the build tree.
out=$scratch/out
(cd "$scratch" && "$VESK_CPACK" -G DEB -B "$out" --config "$build/CPackConfig.cmake") \
	>"$scratch/cpack.log" 2>&1 || fail "cpack failed: $(cat "$scratch/cpack.log")"
deb=$out/vesk_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$out")"

field() {
	dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = vesk ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
summary=$(field Description | sed -n 1p)
[ -n "$summary" ] || fail "no Description"
depends=$(field Depends)
for package in libc6 libstdc++6 libgcc-s1 libacl1 libattr1 libdeflate0; do
	printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$package\( \|$\)" ||
		fail "Depends does not name $package: $depends"
done
shlibs=$(dpkg-deb -I "$deb" shlibs) || fail "the package has no shlibs"
[ "$shlibs" = "libvesk 3.3 vesk (= $version)" ] || fail "shlibs: $shlibs"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
[ "$(ls -A "$root")" = usr ] || fail "the package holds more than /usr: $(ls -A "$root")"
check_files "$root/usr" "the package's /usr"
[ "$(readlink "$root/usr/$VESK_LIBDIR/libvesk.so")" = libvesk-3.3.so ] ||
	fail "usr/$VESK_LIBDIR/libvesk.so is not a link to libvesk-3.3.so"

bin=$root/usr/$VESK_BINDIR
expect_loaded "$bin/vesk_upgrade" "$root/usr/$VESK_LIBDIR/libvesk-3.3.so"
expect 0 "vesk $version" "$bin/vesk_upgrade" -V
upgraded_by "$bin/vesk_inspect" "" "$bin/vesk_upgrade" --
