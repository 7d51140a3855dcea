#!/bin/bash
# Usage: tests/coverage.sh [BUILD_DIR]   (default build-coverage)
#
# Builds the project with gcov's counters (VESK_COVERAGE, -O0), runs the
# whole suite and reports what it reached of the code the project ships:
# every top folder but tests, bench, examples, debian, cmake and include
# (declarations only).  It writes
#   BUILD_DIR/coverage/index.html     gcovr's report, file by file, line by line
#   BUILD_DIR/coverage/unreached.txt  each branch no test takes: file:line, the
#                                     line, and the outcome never taken
#   BUILD_DIR/coverage/coverage.json  gcovr's data that both are made from
# and prints the figures of unreached.txt.  Why a branch cannot be reached
# or tested is said in tests/coverage/reasons.tsv; unreached.txt lists those
# branches apart, and the entries of the list that are no longer needed or
# find no line.
#
# The counts of every process are kept: the programs run by the tests,
# the library they load, a run as another user (the counters' files are made
# beforehand, writable by all; others must be able to enter the build tree),
# and a run that ends by the signal it caught (tests/coverage/flush_on_raise.cc).
# Lost are the runs killed by SIGKILL (the crash test's) and the packages'
# own build, which is not this build.
#
# The status is the build's or the suite's: 1 when either failed, whatever
# the branches reached.  VESK_JOBS sets the parallel jobs (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build-coverage}
jobs=${VESK_JOBS:-$(nproc)}
report=$build/coverage

command -v gcovr >/dev/null || {
	echo "coverage.sh: gcovr is not installed (Debian's package gcovr)" >&2
	exit 1
}

# A run as another user that cannot reach its counters' files says so on
# stderr, and the tests that read it fail.
if [ "$(id -u)" -eq 0 ]; then
	mkdir -p "$build"
	dir=$(cd "$build" && pwd)
	while [ "$dir" != / ]; do
		if [ $(($(stat -c '0%a' "$dir") & 1)) -eq 0 ]; then
			echo "coverage.sh: others may not enter $dir, which the runs as another user" \
			     "must enter to write their counts: choose a build directory they can reach" >&2
			exit 1
		fi
		dir=$(dirname "$dir")
	done
fi

cmake -S . -B "$build" -DVESK_COVERAGE=ON -DCMAKE_BUILD_TYPE=Debug -DVESK_WERROR=ON
cmake --build "$build" -j"$jobs"
build=$(cd "$build" && pwd)

# Counts from an earlier run would be added to this one's.
find "$build" -name '*.gcda' -delete
# libgcov writes into an existing file whatever its owner, and takes an
# empty one for new: a run as another user can then add its counts to a
# build tree it may not write to.
if [ "$(id -u)" -eq 0 ]; then
	find "$build" -name '*.gcno' -print0 | while IFS= read -r -d '' note; do
		: >"${note%.gcno}.gcda"
		chmod 0666 "${note%.gcno}.gcda"
	done
fi

status=0
ctest --test-dir "$build" --output-on-failure -j"$jobs" --output-junit "$build/ctest.xml" ||
	status=$?
# The files made beforehand for objects no test ran: gcov would take them
# for damaged.
find "$build" -name '*.gcda' -empty -delete

# The folders of shipped code, whatever there is of them; build trees and
# what else git ignores are not.
folders=()
for dir in */; do
	dir=${dir%/}
	case $dir in
	tests | bench | examples | debian | cmake | include) continue ;;
	esac
	[ -e "$dir/CMakeCache.txt" ] && continue
	git check-ignore -q "$dir/" 2>/dev/null && continue
	folders+=("$dir")
done
filters=()
for dir in "${folders[@]}"; do
	filters+=(--filter "$source_dir/$dir/")
done

rm -rf "$report"
mkdir -p "$report"
# Branches of exception handling are left out: the code does not throw
# through them on purpose, and no test could take each.  The shipped code
# counts atomically (VESK_COVERAGE); should gcov still give a line's count
# as negative, that line is passed over rather than failing the report.
# gcovr has been seen to hang, its workers waiting on one that had failed:
# it is given a quarter of an hour, far more than it needs.
timeout 900 gcovr --root "$source_dir" "${filters[@]}" --exclude-throw-branches \
	--exclude-unreachable-branches --gcov-ignore-parse-errors --print-summary -j "$jobs" \
	--html-details "$report/index.html" --html-title "vesk: what the tests reach" \
	--json "$report/coverage.json" "$build"
python3 tests/coverage/summary.py --root "$source_dir" "$report/coverage.json" \
	"${folders[@]}" >"$report/unreached.txt"
sed -n '1,/^$/p' "$report/unreached.txt"
echo "coverage.sh: $report/index.html, $report/unreached.txt"
if [ "$status" -ne 0 ]; then
	echo "coverage.sh: the suite failed (status $status)" >&2
	exit 1
fi
