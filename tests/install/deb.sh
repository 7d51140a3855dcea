#!/bin/sh
# dpkg-buildpackage -us -uc -b on a copy of the source makes the runtime
# library libvesk-3.3, libvesk-dev and vesk-tools, without a warning: each
# with its own files, compressed manual pages, copyright and changelog, the
# dependencies Debian's policy asks for (a program built against the library
# accepts the release that added the last function it uses or any later
# 3.3, vesk-tools only its own release), ldconfig by trigger and hardened
# binaries; lintian finds nothing to warn of where it is installed;
# unpacked, the tool upgrades a file.  What the build leaves in the source
# tree, git ignores.
set -eu
test=install.deb
. "$(dirname "$0")/common.sh"
[ "${VESK_CHECKED_BUILD:-}" != 1 ] ||
	skip "the packages are built from the source with the distribution's flags, not from this checked build; the plain build's run tests them"
need git dpkg-buildpackage dpkg-checkbuilddeps dpkg-architecture dpkg-deb \
	dpkg-shlibdeps readelf nm ldd cc pkg-config zcat
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || skip "$source_dir is not a git checkout"
start

# What git would commit, as it is in the work tree now; dpkg-buildpackage
# writes the packages beside the copy, in the scratch directory.
src=$scratch/vesk
mkdir "$src"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
	tar --null --ignore-failed-read -T - -cf -) 2>"$scratch/tar.log" | tar -C "$src" -xf - ||
	fail "copying the source failed: $(cat "$scratch/tar.log")"
(cd "$src" && dpkg-checkbuilddeps) >"$scratch/builddeps.log" 2>&1 ||
	skip "$(sed -n 's/^dpkg-checkbuilddeps: error: //p' "$scratch/builddeps.log")"
# The copy is a git work tree of its own, so that what the build leaves in
# it shows: .gitignore must cover all of it.
git -C "$src" init -q && git -C "$src" add -A || fail "git could not take the copy"
(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
	>"$scratch/build.log" 2>&1 || fail "dpkg-buildpackage failed: $(tail -n 60 "$scratch/build.log")"
left=$(git -C "$src" ls-files --others --exclude-standard && git -C "$src" diff --name-only) ||
	fail "git could not list the copy"
[ -z "$left" ] || fail "the package build left files that .gitignore does not cover:
$left"
grep -i 'warning' "$scratch/build.log" >"$scratch/warnings" &&
	fail "the package build warned:
$(cat "$scratch/warnings")"

arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$scratch/vesk_${version}_$arch.changes
[ -f "$changes" ] || fail "no $changes; the build made: $(ls "$scratch")"
built=$(sed -n 's/^Binary: //p' "$changes" | tr ' ' '\n' | grep -v -- '-dbgsym$' | tr '\n' ' ')
[ "$built" = "libvesk-3.3 libvesk-dev vesk-tools " ] || fail "the build made the packages: $built"

deb() {
	echo "$scratch/${1}_${version}_$arch.deb"
}
field() {
	dpkg-deb -f "$(deb "$1")" "$2"
}
# depends_on PACKAGE DEPENDENCY: PACKAGE's Depends has DEPENDENCY, with its
# version when DEPENDENCY gives one, else with any or none.
depends_on() {
	field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' >"$scratch/depends"
	case $2 in
	*'('*) grep -qxF "$2" "$scratch/depends" ;;
	*) grep -qx -e "$2" -e "$2 (.*)" "$scratch/depends" ;;
	esac || fail "$1 does not depend on $2: $(field "$1" Depends)"
}

for row in "libvesk-3.3 libs same" "libvesk-dev libdevel same" "vesk-tools database foreign"; do
	set -- $row
	[ "$(field "$1" Version)" = "$version" ] || fail "$1's Version: $(field "$1" Version)"
	[ "$(field "$1" Section)" = "$2" ] || fail "$1's Section: $(field "$1" Section)"
	[ "$(field "$1" Multi-Arch)" = "$3" ] || fail "$1's Multi-Arch: $(field "$1" Multi-Arch)"
	[ -n "$(field "$1" Maintainer)" ] || fail "$1 has no Maintainer"
	[ "$(field "$1" Description | sed -n '2,$p' | grep -c .)" -gt 0 ] ||
		fail "$1's Description has no extended part"
done
for package in libc6 libstdc++6 libgcc-s1 libacl1 libattr1 libdeflate0; do
	depends_on libvesk-3.3 "$package"
done
depends_on libvesk-dev "libvesk-3.3 (= $version)"
# vesk_upgrade refuses any library but its own release, and vesk_inspect
# comes with it; both reach the system only through the library.
depends_on vesk-tools "libvesk-3.3 (= $version)"
for package in libacl1 libattr1 libdeflate0; do
	if printf '%s\n' "$(field vesk-tools Depends)" | tr ',' '\n' | grep -q "^ *$package\( \|$\)"; then
		fail "vesk-tools depends on $package, which only the library uses"
	fi
done

# Each package's files and links, and nothing more.
for package in libvesk-3.3 libvesk-dev vesk-tools; do
	mkdir -p "$scratch/pkg/$package"
	dpkg-deb -x "$(deb "$package")" "$scratch/pkg/$package"
	dpkg-deb -x "$(deb "$package")" "$scratch/root"
	installed_files "$scratch/pkg/$package" >"$scratch/$package.files"
done
expect_package_files() {
	{ cat; printf 'usr/share/doc/%s/changelog.gz\nusr/share/doc/%s/copyright\n' "$1" "$1"; } |
		LC_ALL=C sort >"$scratch/$1.expected"
	diff -u "$scratch/$1.expected" "$scratch/$1.files" >"$scratch/$1.diff" ||
		fail "$1 holds other files than expected:
$(cat "$scratch/$1.diff")"
}
expect_package_files libvesk-3.3 <<EOF
usr/lib/$ma/libvesk-3.3.so
EOF
{
	for name in $(man3_names); do
		echo "usr/share/man/man3/$name.3.gz"
	done
	cat <<EOF
usr/include/vesk.h
usr/lib/$ma/cmake/vesk/vesk-config-version.cmake
usr/lib/$ma/cmake/vesk/vesk-config.cmake
usr/lib/$ma/cmake/vesk/vesk-targets-CONFIG.cmake
usr/lib/$ma/cmake/vesk/vesk-targets.cmake
usr/lib/$ma/libvesk.so
usr/lib/$ma/pkgconfig/vesk.pc
EOF
} | expect_package_files libvesk-dev
expect_package_files vesk-tools <<EOF
usr/bin/vesk_inspect
usr/bin/vesk_upgrade
usr/bin/vesk_upgrade_tree
usr/share/man/man1/vesk_inspect.1.gz
usr/share/man/man1/vesk_upgrade.1.gz
usr/share/man/man1/vesk_upgrade_tree.1.gz
EOF

root=$scratch/root
lib=$root/usr/lib/$ma
bin=$root/usr/bin
man3=$root/usr/share/man/man3
for pair in "tool/vesk_upgrade.1 man1/vesk_upgrade.1" \
	"inspect/vesk_inspect.1 man1/vesk_inspect.1" \
	"upgrade_tree/vesk_upgrade_tree.1 man1/vesk_upgrade_tree.1"; do
	set -- $pair
	zcat "$root/usr/share/man/$2.gz" | cmp -s - "$source_dir/$1" ||
		fail "usr/share/man/$2.gz is not $1 compressed"
done
for page in $(man3_pages); do
	zcat "$man3/$page.3.gz" | cmp -s - "$source_dir/include/man3/$page.3" ||
		fail "usr/share/man/man3/$page.3.gz is not include/man3/$page.3 compressed"
done
# A function that shares a page has a link to it, as Debian's policy
# prefers to .so pages, and the page's NAME lists the function.
for name in $(man3_names); do
	[ ! -f "$source_dir/include/man3/$name.3" ] || continue
	target=$(readlink "$man3/$name.3.gz") && [ -f "$man3/$target" ] ||
		fail "usr/share/man/man3/$name.3.gz is not a link to a page"
	zcat "$man3/$target" | sed -n '/^\.SH NAME/,/^\.SH /p' | grep -qw -- "$name" ||
		fail "usr/share/man/man3/$name.3.gz leads to $target, whose NAME does not list $name"
done
[ "$(readlink "$lib/libvesk.so")" = libvesk-3.3.so ] ||
	fail "usr/lib/$ma/libvesk.so is not a link to libvesk-3.3.so"
soname=$(readelf -d "$lib/libvesk-3.3.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p')
[ "$soname" = libvesk-3.3.so ] || fail "SONAME of libvesk-3.3.so: '$soname'"

# Stripped, and hardened as dpkg-buildflags asks with hardening=+all:
# immediate binding, read-only relocations, fortified calls, programs
# position-independent; no run path, since the library is in the system's
# own directory.
for elf in "$lib/libvesk-3.3.so" "$bin/vesk_upgrade" "$bin/vesk_inspect" "$bin/vesk_upgrade_tree"; do
	name=${elf#"$root"/}
	readelf -S -W "$elf" >"$scratch/sections"
	! grep -q '\.debug_' "$scratch/sections" || fail "$name is not stripped"
	readelf -d -W "$elf" >"$scratch/dynamic"
	grep -q '(FLAGS).*BIND_NOW' "$scratch/dynamic" || fail "$name is not bound at once (no -z now)"
	! grep -q -e '(RPATH)' -e '(RUNPATH)' "$scratch/dynamic" || fail "$name has a run path"
	readelf -l -W "$elf" | grep -q GNU_RELRO || fail "$name has no read-only relocations"
	nm -D --undefined-only "$elf" | grep -q '__[a-z_]*_chk' ||
		fail "$name calls no fortified function (_FORTIFY_SOURCE)"
done
for program in vesk_upgrade vesk_inspect vesk_upgrade_tree; do
	readelf -d -W "$bin/$program" | grep -q '(FLAGS_1).*PIE' ||
		fail "usr/bin/$program is not position-independent"
done

# ldconfig runs by trigger, not from maintainer scripts, and packages built
# against the library accept this release and any later 3.3.
lib_deb=$(deb libvesk-3.3)
dpkg-deb -I "$lib_deb" triggers 2>/dev/null | grep -qx 'activate-noawait ldconfig' ||
	fail "libvesk-3.3 has no ldconfig trigger"
for script in postinst postrm; do
	! dpkg-deb -I "$lib_deb" "$script" 2>/dev/null | grep -q ldconfig ||
		fail "libvesk-3.3's $script runs ldconfig"
done
shlibs=$(dpkg-deb -I "$lib_deb" shlibs) || fail "libvesk-3.3 has no shlibs"
[ "$shlibs" = "libvesk 3.3 libvesk-3.3 (>= $version)" ] || fail "shlibs: $shlibs"
dpkg-deb -I "$lib_deb" symbols >"$scratch/symbols" || fail "libvesk-3.3 has no symbols file"
nm -D --defined-only "$lib/libvesk-3.3.so" | awk '{ print $3 }' | LC_ALL=C sort >"$scratch/exported"
sed -n 's/^ \(.*\)@Base [^ ]*$/\1/p' "$scratch/symbols" | LC_ALL=C sort >"$scratch/listed"
diff -u "$scratch/exported" "$scratch/listed" >"$scratch/symbols.diff" ||
	fail "the symbols file does not list what libvesk-3.3.so exports:
$(cat "$scratch/symbols.diff")"
# Each with the release it first appeared in, which is this one or an
# earlier one.
sed -n 's/^ .*@Base \([^ ]*\)$/\1/p' "$scratch/symbols" | sort -u >"$scratch/since"
[ -s "$scratch/since" ] || fail "the symbols file gives no release"
while read -r since; do
	dpkg --compare-versions "$since" le "$version" ||
		fail "the symbols file has a function from $since, after this release ($version)"
done <"$scratch/since"
[ "$(sed -n 1p "$scratch/symbols")" = "libvesk-3.3.so libvesk-3.3 #MINVER#" ] ||
	fail "the symbols file's first line: $(sed -n 1p "$scratch/symbols")"

client=$scratch/client
PKG_CONFIG_PATH=$lib/pkgconfig
export PKG_CONFIG_PATH
for pair in "prefix /usr" "libdir /usr/lib/$ma" "includedir /usr/include"; do
	set -- $pair
	got=$(pkg-config --variable="$1" vesk)
	[ "$got" = "$2" ] || fail "the packaged vesk.pc's $1 is $got, not $2"
done
# The system's own directories, which the compiler searches anyway.
flags=$(pkg-config --cflags --libs vesk | sed "s/ *$//")
[ "$flags" = -lvesk ] || fail "pkg-config --cflags --libs vesk: $flags"
mkdir -p "$client/debian"
cc -Wall -Wextra -Werror -o "$client/client" "$here/client.c" -I"$root/usr/include" \
	-L"$lib" -lvesk >"$scratch/cc.log" 2>&1 || fail "cc failed: $(cat "$scratch/cc.log")"
printf 'Source: client\n\nPackage: client\nArchitecture: any\n' >"$client/debian/control"
dpkg-deb -R "$lib_deb" "$scratch/libvesk-3.3.built"
depends=$(cd "$client" && dpkg-shlibdeps -O -S"$scratch/libvesk-3.3.built" client 2>/dev/null) ||
	fail "dpkg-shlibdeps on a program built against the packages failed"
# It needs the latest release among those its functions first appeared in.
nm -D --undefined-only "$client/client" | awk '{ print $2 }' | sed 's/@.*//' >"$scratch/used"
needed=$(awk 'NR == FNR { used[$1] = 1; next }
	{ name = $1; sub(/@.*/, "", name); if (name in used) print $2 }' \
	"$scratch/used" "$scratch/symbols" | sort -V | tail -n 1)
[ -n "$needed" ] ||
	fail "the program built against the packages uses none of the symbols file's functions"
printf '%s\n' "${depends#shlibs:Depends=}" | tr ',' '\n' | sed 's/^ *//' |
	grep -qxF "libvesk-3.3 (>= $needed)" ||
	fail "a program built against the packages gets: $depends, not libvesk-3.3 (>= $needed)"

if command -v lintian >/dev/null 2>&1; then
	status=0
	lintian --pedantic -I -E --fail-on error,warning "$changes" >"$scratch/lintian.log" 2>&1 ||
		status=$?
	case $status in
	0) ;;
	2) fail "lintian --pedantic finds:
$(grep '^[EW]: ' "$scratch/lintian.log")" ;;
	*) fail "lintian failed: $(cat "$scratch/lintian.log")" ;;
	esac
else
	echo "$test: lintian is not installed, so the packages are not checked against it"
fi

expect_loaded "$bin/vesk_upgrade" "$lib/libvesk-3.3.so" LD_LIBRARY_PATH="$lib"
expect 0 "vesk $version" LD_LIBRARY_PATH="$lib" "$bin/vesk_upgrade" -V
inspect_env="LD_LIBRARY_PATH=$lib"
upgraded_by "$bin/vesk_inspect" "" LD_LIBRARY_PATH="$lib" "$bin/vesk_upgrade" --
