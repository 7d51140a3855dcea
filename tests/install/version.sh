#!/bin/sh
# The release is the one vesk.h declares (VESK_VERSION_MAJOR, _MINOR,
# _PATCH), and every file that must repeat it by hand names that one:
# VESK_VERSION_STRING and the header's own text, debian/changelog's top
# entry (the packages' version), the version of every manual page's .TH
# and each "vesk M.m.p" in the pages and the README, and the packages the
# README installs.  debian/libvesk-3.3.symbols gives each function the
# release it first appeared in, which may not be a later one.
set -eu
test=install.version
. "$(dirname "$0")/common.sh"
start

failures=
# differs WHERE GOT: WHERE gives GOT, not the release.
differs() {
	failures="$failures
  $1: $2"
}

header=$source_dir/include/vesk.h
text=$(sed -n 's/^#define VESK_VERSION_STRING "\(.*\)"$/\1/p' "$header")
[ "$text" = "vesk $version" ] || differs "VESK_VERSION_STRING" "\"$text\""
grep -o 'release [0-9][0-9.]*[0-9]' "$header" | sed 's/^release //' >"$scratch/header" || true
while read -r got; do
	[ "$got" = "$version" ] || differs "include/vesk.h's text" "release $got"
done <"$scratch/header"

changelog=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$source_dir/debian/changelog")
[ "$changelog" = "$version" ] || differs "debian/changelog's top entry" "'$changelog'"

# The manual pages wherever they are in the source, as git lists its files
# (so no build directory's copies count), or found by name outside git.
if git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1; then
	(cd "$source_dir" && git ls-files --cached --others --exclude-standard -- '*.[1-9]') \
		>"$scratch/pages"
else
	(cd "$source_dir" && find . \( -path './.*' -o -name 'build*' -o -name 'obj-*' \
		-o -path ./debian \) -prune -o -type f -name '*.[1-9]' -print | sed 's|^\./||') \
		>"$scratch/pages"
fi
[ -s "$scratch/pages" ] || fail "no manual page found in $source_dir"
# th_version PAGE: the fourth argument of PAGE's .TH, quoted or not.
th_version() {
	awk '/^\.TH[ \t]/ {
		line = substr($0, 5)
		n = 0
		while (n < 4) {
			sub(/^[ \t]+/, "", line)
			if (line == "")
				break
			if (substr(line, 1, 1) == "\"") {
				line = substr(line, 2)
				end = index(line, "\"")
				if (end == 0)
					end = length(line) + 1
				field[++n] = substr(line, 1, end - 1)
				line = substr(line, end + 1)
			} else {
				end = match(line, /[ \t]/)
				if (end == 0)
					end = length(line) + 1
				field[++n] = substr(line, 1, end - 1)
				line = substr(line, end)
			}
		}
		print (n >= 4 ? field[4] : "")
		exit
	}' "$1"
}
pages=0
while read -r page; do
	# A page that only sources another is that one.
	head -n 1 "$source_dir/$page" | grep -q '^\.so ' && continue
	pages=$((pages + 1))
	grep -q '^\.TH[ 	]' "$source_dir/$page" || { differs "$page" "no .TH"; continue; }
	got=$(th_version "$source_dir/$page")
	[ "$got" = "vesk $version" ] || differs "$page's .TH" "'$got'"
done <"$scratch/pages"
[ "$pages" -gt 0 ] || fail "no manual page with a .TH found in $source_dir"

# The version text quoted in the pages and the README, and the packages'
# file names the README installs.
while read -r page; do
	grep -o 'vesk [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*' "$source_dir/$page" |
		sed "s|^|$page: |"
done <"$scratch/pages" >"$scratch/quoted" || true
grep -o 'vesk [0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*' "$source_dir/README.md" |
	sed 's|^|README.md: |' >>"$scratch/quoted" || true
while read -r where got; do
	[ "$got" = "vesk $version" ] || differs "${where%:}" "\"$got\""
done <"$scratch/quoted"
grep -o '_[0-9][0-9]*\.[0-9][0-9]*\.[0-9][0-9]*_[^ ]*\.deb' "$source_dir/README.md" \
	>"$scratch/debs" || true
while read -r got; do
	case $got in
	"_${version}_"*) ;;
	*) differs "README.md's package" "$got" ;;
	esac
done <"$scratch/debs"

symbols=$source_dir/debian/libvesk-$major.$minor.symbols
if [ -f "$symbols" ]; then
	sed -n 's/^ .*@Base \([^ ]*\)$/\1/p' "$symbols" | sort -u >"$scratch/since"
	[ -s "$scratch/since" ] || differs "debian/libvesk-$major.$minor.symbols" "no release"
	while read -r since; do
		if ! printf '%s\n%s\n' "$since" "$version" | sort -V -C; then
			differs "debian/libvesk-$major.$minor.symbols" "a function from $since"
		fi
	done <"$scratch/since"
else
	differs "debian/libvesk-$major.$minor.symbols" "missing"
fi

[ -z "$failures" ] || fail "these do not name the release vesk.h declares, $version:$failures"
