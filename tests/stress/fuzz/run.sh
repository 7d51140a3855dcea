#!/bin/bash
# Builds the whole tree with clang in its own build directory (so that clang
# keeps building all of it, the fuzz target among it) and fuzzes for
# SECONDS seconds, starting from the committed seed corpus.  Fails on any
# finding (crash, bad read, leak, undefined behaviour, timeout, memory
# blow-up, or a broken promise of the upgrade); the input is left under
# BUILD/fuzz-findings/.
#   VESK_FUZZ_BUILD_DIR  the build directory (default build-fuzz)
#   VESK_FUZZ_JOBS       fuzzing processes in parallel (default: the cores)
set -euo pipefail
seconds=${1:?usage: tests/stress/fuzz/run.sh SECONDS}
cd "$(dirname "$0")/../../.."
build=${VESK_FUZZ_BUILD_DIR:-build-fuzz}
jobs=${VESK_FUZZ_JOBS:-$(nproc)}

CC=clang CXX=clang++ cmake -S . -B "$build" -DBUILD_TESTING=ON -DVESK_FUZZ=ON -DVESK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"

# New inputs go to a working corpus in the build directory, never into the
# committed seeds; findings are this run's only.
rm -rf "$build/fuzz-findings"
mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
status=0
./tests/stress/fuzz/vesk_fuzz_upgrade -fork="$jobs" -max_total_time="$seconds" \
	-timeout=10 -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
	-artifact_prefix=fuzz-findings/ fuzz-corpus "$OLDPWD/tests/stress/fuzz/corpus" || status=$?
if [ -n "$(ls -A fuzz-findings)" ]; then
	echo "fuzz: findings in $build/fuzz-findings:" >&2
	ls -l fuzz-findings >&2
	exit 1
fi
exit $status
