#!/bin/sh
# The README's script, as a user copies it, run on a directory of files:
# it upgrades what is left, with -s where it is accepted, and where a file
# would fail it upgrades nothing and says why.
#   readme_script.sh README BINDIR_OF_VESK_UPGRADE BINDIR_OF_VESK_INSPECT MKFIXTURE
set -eu
readme=$1 tool_dir=$2 inspect_dir=$3 mkfixture=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesk-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() {
	echo "readme_script: $*" >&2
	exit 1
}

# The indented block after the sentence that introduces it.
sed -n '/^with `-s` where it is accepted, and says why where it would fail:$/,/^[^ ]/p' "$readme" |
	sed -n 's/^    //p' >"$scratch/script.sh"
grep -q '^cd /srv/shop$' "$scratch/script.sh" || fail "no script found in $readme"
sed -i "s|^cd /srv/shop\$|cd '$scratch/shop'|" "$scratch/script.sh"
PATH=$tool_dir:$inspect_dir:$PATH
export PATH

# Format 1 sorted and not, format 2, format 3.
mkdir "$scratch/shop"
"$mkfixture" -S "$scratch/shop" >/dev/null
ls "$scratch/shop"/*.vesk >/dev/null || fail "no samples made"
if ! sh "$scratch/script.sh" >"$scratch/out" 2>&1; then
	fail "the script failed on sound files: $(cat "$scratch/out")"
fi
for f in "$scratch/shop"/*.vesk; do
	vesk_inspect -q -- "$f" || fail "$f is not current after the script: $(vesk_inspect -- "$f")"
done
vesk_inspect -- "$scratch/shop/f1-dups-sorted.vesk" | grep -q 'duplicates sorted, current$' ||
	fail "-s was not used where it is accepted: $(vesk_inspect -- "$scratch/shop/f1-dups-sorted.vesk")"

# One damaged file: nothing is upgraded, and the reason is given.
rm -r "$scratch/shop"
mkdir "$scratch/shop"
"$mkfixture" -S "$scratch/shop" >/dev/null
printf 'VESK\001\000\000\000' >"$scratch/shop/bad.vesk"
cp -r "$scratch/shop" "$scratch/before"
if sh "$scratch/script.sh" >"$scratch/out" 2>&1; then
	fail "the script succeeded with a damaged file"
fi
grep -q '^vesk_inspect: bad.vesk: database file is corrupt (' "$scratch/out" ||
	fail "no reason given: $(cat "$scratch/out")"
diff -r "$scratch/before" "$scratch/shop" >/dev/null || fail "a file changed though one would fail"
