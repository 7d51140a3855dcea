#!/bin/bash
# Builds the project and runs every test: the plain build and its tests, the
# same under AddressSanitizer and UBSan, an i386 cross build and its tests,
# then a fuzzing run.  Every stage
# runs whatever became of the one before; the summary comes last, and the
# status is 1 when any stage failed.
#   VESK_BUILD_DIR   build directory of the plain build (default build); the
#                    others are the same name with -asan, -i386 and -fuzz
#   VESK_FUZZ_TIME   seconds of fuzzing (default 120; 0 skips it)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VESK_BUILD_DIR:-build}
fuzz_time=${VESK_FUZZ_TIME:-120}
jobs=$(nproc)
summary=()
failed=0

# A stage's commands are chained with &&: under || (as here), set -e would
# not stop a stage at its first failure.
stage() {
	local name=$1 start=$SECONDS status=0
	shift
	echo "=== $name"
	"$@" || status=$?
	local result=ok
	if [ "$status" -ne 0 ]; then
		result="FAILED (status $status)"
		failed=1
	fi
	summary+=("$(printf '%-28s %5d s  %s' "$name" $((SECONDS - start)) "$result")")
}

plain() {
	cmake -S . -B "$build" &&
		cmake --build "$build" -j"$jobs" &&
		ctest --test-dir "$build" --output-on-failure -j"$jobs"
}

# Children of the tests inherit these where the tests pass them on.  Fewer
# kills in the crash test: each round is several times slower here, and the
# plain build has already run the full number.
sanitized() {
	cmake -S . -B "$build-asan" -DVESK_SANITIZE=ON &&
		cmake --build "$build-asan" -j"$jobs" &&
		ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			VESK_CRASH_ROUNDS=12 \
			ctest --test-dir "$build-asan" --output-on-failure -j"$jobs"
}

# 32-bit pointers and sizes, with 64-bit offsets and times: the whole suite,
# since an amd64 machine runs i386 programs itself.  Where it cannot, or
# the i386 packages are not installed (.ci/install-deps), the stage is
# skipped and the summary says why.
i386_lacks() {
	if [ "$(dpkg --print-architecture 2>/dev/null)" != amd64 ]; then
		echo "runs only on amd64"
		return
	fi
	local p
	for p in $(grep -v '^#' .ci/i386-packages); do
		if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
			echo "$p is not installed"
			return
		fi
	done
}
i386() {
	cmake -S . -B "$build-i386" -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
		-DDEB_HOST_ARCH=i386 &&
		cmake --build "$build-i386" -j"$jobs" &&
		ctest --test-dir "$build-i386" --output-on-failure -j"$jobs"
}

# The coverage build ($build-coverage) and its tests, and what they reach of
# the code; the stage fails only when that build or its tests fail, never
# for what is unreached.
coverage() {
	VESK_JOBS=$jobs tests/coverage.sh "$build-coverage"
}

# libFuzzer is talkative: its log is kept, and only its end shown.
fuzz() {
	local log=$build-fuzz/fuzz.log
	mkdir -p "$build-fuzz" || return
	VESK_FUZZ_BUILD_DIR="$build-fuzz" tests/stress/fuzz/run.sh "$fuzz_time" >"$log" 2>&1 || {
		tail -n 100 "$log"
		return 1
	}
	tail -n 12 "$log"
}

stage "plain build and tests" plain
stage "sanitizer build and tests" sanitized
lacks=$(i386_lacks)
if [ -z "$lacks" ]; then
	stage "i386 build and tests" i386
else
	echo "=== i386 build and tests: skipped, $lacks"
	summary+=("$(printf '%-28s %5s    %s' "i386 build and tests" - "skipped: $lacks")")
fi
if command -v gcovr >/dev/null; then
	stage "coverage" coverage
else
	echo "=== coverage: skipped, gcovr is not installed"
	summary+=("$(printf '%-28s %5s    %s' "coverage" - "skipped: gcovr is not installed")")
fi
if [ "$fuzz_time" -gt 0 ]; then
	stage "fuzzing ($fuzz_time s)" fuzz
fi

echo "=== each stage, its time and result"
printf '%s\n' "${summary[@]}"
exit "$failed"
