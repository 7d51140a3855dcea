#!/bin/sh
# The README's upgrade of a tree, as a reader runs it: its commands, on a
# tree of the files its example names, must print what the README shows
# (in the order files finish, which the README cannot fix; the lock
# holder and the time aside).
#   readme_script.sh README BINDIR_OF_VESK_UPGRADE_TREE EXAMPLES_DIR MKFIXTURE
set -eu
readme=$1 tree_dir=$2 examples=$3 mkfixture=$4
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesk-readme.XXXXXX")
trap 'kill "$holder" 2>/dev/null || :; rm -rf "$scratch"' EXIT
holder=
fail() {
	echo "readme_script: $*" >&2
	exit 1
}

# The section's indented blocks, "$ COMMAND" lines each followed by what it
# prints; a line of text between blocks ends one.
sed -n '/^## Upgrade everything under a folder$/,/^## /p' "$readme" |
	sed -n -e '/^    /{s///p;d;}' -e 's/^[^ ].*/#/p' >"$scratch/blocks"
grep -q '^\$ cd /srv && vesk_upgrade_tree -n shop$' "$scratch/blocks" ||
	fail "no plan found in $readme"
grep -q '^\$ vesk_upgrade_tree -n -v shop$' "$scratch/blocks" ||
	fail "no plan with -v found in $readme"
# expected COMMAND: what the README shows COMMAND printing, sorted.
expected() {
	awk -v cmd="$ $1" '$0 == cmd { on = 1; next } /^(\$ |#$)/ { on = 0 } on' "$scratch/blocks" |
		normal | sort
}
normal() {
	sed -E -e 's/locked by process [0-9]+( \([^)]*\))?/locked by process N/' \
		-e 's/, [0-9.]+ s$/, T s/'
}

# The tree: format 1 with sorted duplicates and without, format 2, format 3,
# a link to a folder, and a file another process holds locked.
shop=$scratch/srv/shop
mkdir -p "$shop/2019" "$shop/2024" "$scratch/elsewhere"
cp "$examples/f1-dups-sorted.vesk" "$shop/2019/orders.vesk"
"$mkfixture" -v 1 -p 4096 -n 2000 -d 3 -u "$shop/2019/stock.vesk"
cp "$examples/f3-4096.vesk" "$shop/2024/orders.vesk"
cp "$examples/f2-8192-sorted.vesk" "$shop/2024/stock.vesk"
ln -s "$scratch/elsewhere" "$shop/archive"
PATH=$tree_dir:$PATH
export PATH
cd "$scratch/srv"

# The lock is on the sleep's own descriptor, and goes with it.
(flock 9 && exec sleep 60) 9<"$shop/2024/stock.vesk" &
holder=$!
for _ in $(seq 100); do
	flock -n "$shop/2024/stock.vesk" true || break
	sleep 0.05
done
status=0
vesk_upgrade_tree -n shop >"$scratch/plan" || status=$?
[ "$status" -eq 1 ] || fail "the plan ended with $status, not 1 (a file refused)"
normal <"$scratch/plan" | sort >"$scratch/plan.sorted"
expected 'cd /srv && vesk_upgrade_tree -n shop' | diff - "$scratch/plan.sorted" ||
	fail "the plan is not what the README shows"
status=0
vesk_upgrade_tree -n -v shop >"$scratch/plan-v" || status=$?
[ "$status" -eq 1 ] || fail "the plan with -v ended with $status, not 1 (a file refused)"
normal <"$scratch/plan-v" | sort >"$scratch/plan-v.sorted"
expected 'vesk_upgrade_tree -n -v shop' | diff - "$scratch/plan-v.sorted" ||
	fail "the plan with -v is not what the README shows"
kill "$holder"
wait "$holder" 2>/dev/null || :

(vesk_upgrade_tree --json shop >report.json; echo $?) >"$scratch/run"
expected 'vesk_upgrade_tree --json shop >report.json; echo $?' | diff - "$scratch/run" ||
	fail "the run's status is not what the README shows"
grep '"outcome": "upgraded"' report.json | sort >"$scratch/upgraded"
expected "grep '\"outcome\": \"upgraded\"' report.json" | diff - "$scratch/upgraded" ||
	fail "the report is not what the README shows"
