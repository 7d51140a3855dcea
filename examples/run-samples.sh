#!/bin/sh
# Usage: examples/run-samples.sh [BUILD_DIR]
#
# Upgrades copies of the sample databases in this directory with the built
# vesk_upgrade and shows each file before and after.  The samples themselves
# are never touched: the copies live in a fresh scratch directory that is
# removed at the end.  Exits with vesk_upgrade's status.  Builds nothing;
# BUILD_DIR (default: build at the top of the work tree) must hold a build.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
if [ ! -d "$build" ]; then
	echo "run-samples.sh: no build directory $build" >&2
	exit 2
fi
build=$(cd "$build" && pwd)
upgrade=$build/tool/vesk_upgrade
inspect=$build/inspect/vesk_inspect
for program in "$upgrade" "$inspect"; do
	if [ ! -x "$program" ]; then
		echo "run-samples.sh: $program is missing; build the project first" >&2
		exit 2
	fi
done
# The library built beside the tool, whatever else the loader might find.
if [ -d "$build/library" ]; then
	LD_LIBRARY_PATH=$build/library${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
	export LD_LIBRARY_PATH
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$here"/*.vesk "$scratch"/
cd "$scratch"
set -- *.vesk

echo "Before:"
"$inspect" "$@" || true # 1: some need the upgrade
echo
# -s: every sample keeps its duplicates in sorted order, so the format 1
# files may record that; format 2 and 3 files already say so or not.
echo "\$ vesk_upgrade -s -h $scratch $*"
status=0
"$upgrade" -s -h "$scratch" "$@" || status=$?
echo "vesk_upgrade exit status: $status"
echo
echo "After:"
# Every file must be current now: vesk_inspect says so with status 0.
if ! "$inspect" "$@" && [ "$status" -eq 0 ]; then
	status=1
fi
exit "$status"
