#!/bin/bash
# Usage: tests/install/system-packages.sh --on-this-system
#
# Builds the Debian packages from this checkout (as git lists its files),
# installs them with apt into the system it runs on, uses them there as a
# user would: vesk_upgrade and vesk_inspect on a copy of a sample, the
# manual pages, pkg-config and a program built with it; then purges them
# and checks that no file of theirs is left.  It changes the system, so it
# is meant for one that is there to be changed, such as the chroot of
# tests/fresh-machine.sh, and runs only when told so.  Needs root, the
# packages' build dependencies (.ci/install-deps --tests installs them) and
# apt's sources for man-db where it is missing.  Each finding is printed on
# a line of its own starting with "packages:"; exits 0 only when all hold.
set -euo pipefail

say() { printf 'packages: %s\n' "$*"; }
die() { printf 'packages: FAILED: %s\n' "$*" >&2; exit 1; }

[ $# -eq 1 ] && [ "$1" = --on-this-system ] || {
	sed -n '2p' "$0" | sed 's/^# //' >&2
	exit 2
}
[ "$(id -u)" -eq 0 ] || die "needs root (apt install and purge)"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# The release, as vesk.h declares it.
version=$(for part in MAJOR MINOR PATCH; do
	sed -n "s/^#define VESK_VERSION_$part \([0-9][0-9]*\)\$/\1/p" "$source_dir/include/vesk.h"
done | paste -sd .)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "no release in include/vesk.h: '$version'"
packages=(libvesk-3.3 libvesk-dev vesk-tools)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

work=$(mktemp -d /var/tmp/vesk-packages.XXXXXX)
trap 'rm -rf "$work"' EXIT
# apt reads local packages as its own unprivileged user.
chmod 755 "$work"

# expect_output WANT COMMAND...: COMMAND succeeds and prints exactly WANT.
expect_output() {
	local want=$1 got
	shift
	got=$("$@" 2>&1) || die "$*: failed: $got"
	[ "$got" = "$want" ] || die "$*: printed '$got', not '$want'"
}

# The packages, built from a copy so that the checkout stays as it is.
(cd "$source_dir" && dpkg-checkbuilddeps) >"$work/builddeps.log" 2>&1 ||
	die "$(sed -n 's/^dpkg-checkbuilddeps: error: //p' "$work/builddeps.log")"
mkdir "$work/vesk"
(cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
	tar --null --ignore-failed-read -T - -cf -) | tar -C "$work/vesk" -xf -
(cd "$work/vesk" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
	die "dpkg-buildpackage failed: $(tail -n 40 "$work/build.log")"
debs=()
for package in "${packages[@]}"; do
	debs+=("$work/${package}_${version}_$(dpkg --print-architecture).deb")
done
say "built: $(cd "$work" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"

if ! command -v man >/dev/null; then
	say "installing man-db, for the manual pages"
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db \
		>"$work/man-db.log" 2>&1 || die "apt-get install man-db failed: $(tail -n 20 "$work/man-db.log")"
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${debs[@]}" \
	>"$work/install.log" 2>&1 || die "apt-get install failed: $(tail -n 40 "$work/install.log")"
lists=()
for package in "${packages[@]}"; do
	expect_output "install ok installed $version" dpkg-query -W -f='${Status} ${Version}' "$package"
	dpkg-query -L "$package" | grep -vx '/\.' >"$work/$package.list"
	lists+=("$work/$package.list")
done
say "installed with apt: ${packages[*]}, $version"

# The programs, from the system's own directories.
expect_output /usr/bin/vesk_upgrade command -v vesk_upgrade
expect_output "vesk $version" vesk_upgrade -V
# /lib may be /usr/lib by another name.
library=$(readlink -f "/usr/lib/$ma/libvesk-3.3.so")
loaded=$(ldd /usr/bin/vesk_upgrade | sed -n 's/^[[:space:]]*libvesk-3\.3\.so => \(.*\) (0x[0-9a-f]*)$/\1/p')
[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$library" ] ||
	die "vesk_upgrade does not load /usr/lib/$ma/libvesk-3.3.so: $(ldd /usr/bin/vesk_upgrade)"
cached=$(ldconfig -p | sed -n 's/^[[:space:]]*libvesk-3\.3\.so (.*) => //p')
[ -n "$cached" ] && [ "$(readlink -f "$cached")" = "$library" ] ||
	die "ldconfig's cache has no libvesk-3.3.so: the trigger did not run"
mkdir "$work/sample"
cp "$source_dir/examples/f1-4096.vesk" "$work/sample/"
cd "$work/sample"
status=0
before=$(vesk_inspect f1-4096.vesk) || status=$?
[ "$status" -eq 1 ] || die "vesk_inspect before the upgrade: exit status $status: $before"
expect_output "" vesk_upgrade -- f1-4096.vesk
after=$(vesk_inspect f1-4096.vesk) || die "vesk_inspect after the upgrade: $after"
records=$(printf '%s\n' "$before" | sed -n 's/.* \([0-9][0-9]*\) records,.*/\1/p')
case $after in
"f1-4096.vesk: format 3, "*" $records records, "*", current") ;;
*) die "after the upgrade: $after (before: $before)" ;;
esac
say "vesk_upgrade upgraded a copy of examples/f1-4096.vesk; vesk_inspect: $after"

for page in "1 vesk_upgrade" "1 vesk_inspect" "3 vesk"; do
	set -- $page
	expect_output "/usr/share/man/man$1/$2.$1.gz" man -w "$1" "$2"
	MANWIDTH=80 MANPAGER=cat man "$1" "$2" >"$work/page" 2>&1 || die "man $1 $2: $(cat "$work/page")"
	grep -q "^NAME" "$work/page" || die "man $1 $2 shows no NAME section"
done
# A function's name leads to its page, through the package's link where it
# shares one.
expect_output /usr/share/man/man3/vesk_db_upgrade.3.gz man -w 3 vesk_db_upgrade
expect_output /usr/share/man/man3/vesk_create.3.gz man -w 3 vesk_db_close
say "man -w: $(man -w 1 vesk_upgrade) $(man -w 1 vesk_inspect) $(man -w 3 vesk)"

# pkg-config's flags, without the blank it ends them with.
flags() {
	pkg-config "$@" vesk | sed 's/ *$//'
}
expect_output -lvesk flags --libs
expect_output "" flags --cflags
# shellcheck disable=SC2046 # the flags are words
cc -Wall -Wextra -Werror -o "$work/client" "$source_dir/tests/install/client.c" \
	$(pkg-config --cflags --libs vesk) >"$work/cc.log" 2>&1 ||
	die "cc ... \$(pkg-config --cflags --libs vesk) failed: $(cat "$work/cc.log")"
cp "$source_dir/examples/f1-512.vesk" "$work/sample/"
expect_output "vesk $version" "$work/client" f1-512.vesk
case $(vesk_inspect f1-512.vesk) in
*"format 3, "*", current") ;;
*) die "the program built with pkg-config did not upgrade f1-512.vesk: $(vesk_inspect f1-512.vesk)" ;;
esac
say "pkg-config --libs vesk: -lvesk; a program built with it upgraded a copy of examples/f1-512.vesk"
cd /

DEBIAN_FRONTEND=noninteractive apt-get purge -y "${packages[@]}" >"$work/purge.log" 2>&1 ||
	die "apt-get purge failed: $(tail -n 40 "$work/purge.log")"
for package in "${packages[@]}"; do
	if status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null); then
		[ "$status" = "unknown ok not-installed" ] || die "$package after the purge: $status"
	fi
done
# A file of theirs must be gone; a directory may stay only where another
# package has it too.
left=()
while read -r path; do
	[ -e "$path" ] || [ -L "$path" ] || continue
	if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
		continue
	fi
	left+=("$path")
done < <(cat "${lists[@]}")
[ ${#left[@]} -eq 0 ] || die "left after the purge: ${left[*]}"
! ldconfig -p | grep -q 'libvesk-3\.3\.so' || die "ldconfig's cache still has libvesk-3.3.so"
say "purged: none of the $(cat "${lists[@]}" | wc -l) paths the packages had is left but directories other packages share"
