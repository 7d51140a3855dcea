#!/bin/bash
# Builds the project and runs every test: the plain build and its tests, the
# same under AddressSanitizer and UBSan, an i386 cross build and its tests,
# a coverage build and its tests (tests/coverage.sh), then a fuzzing run.  Every stage runs whatever became of the one before;
# the summary comes last, with each stage's time, result and skipped tests
# (each with its reason), and the status is 1 when any stage failed.
#   VESK_BUILD_DIR   build directory of the plain build (default build); the
#                    others are the same name with -asan, -i386, -coverage
#                    and -fuzz
#   VESK_FUZZ_TIME   seconds of fuzzing (default 120; 0 skips it)
set -euo pipefail
cd "$(dirname "$0")/.."

# Absolute, for ctest's report (a relative path is taken from the build).
build=$(realpath -m "${VESK_BUILD_DIR:-build}")
fuzz_time=${VESK_FUZZ_TIME:-120}
jobs=$(nproc)
summary=()
failed=0

# skipped JUNIT: "NAME: REASON" for each test that ctest's JUnit report
# JUNIT has as skipped.  The reason is what GTEST_SKIP printed (its first
# line), else a shell test's "...: skipped: REASON" line, else the test's
# last line of output.
skipped() {
	awk '
		function text(s) {
			gsub(/&lt;/, "<", s)
			gsub(/&gt;/, ">", s)
			gsub(/&quot;/, "\"", s)
			gsub(/&apos;/, "\047", s)
			gsub(/&amp;/, "\\&", s)
			return s
		}
		/<testcase / {
			name = $0
			sub(/.*<testcase name="/, "", name)
			sub(/".*/, "", name)
			name = text(name)
			skip = output = after_gtest = gtest = 0
			reason = last = ""
			next
		}
		/<skipped / { skip = 1; next }
		/<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
		output {
			end = sub(/<\/system-out>.*/, "")
			line = text($0)
			if (after_gtest) {
				if (line !~ /^\[  SKIPPED \]/ && reason == "")
					reason = line
				after_gtest = 0
				gtest = 1
			} else if (line ~ /: Skipped$/) {
				after_gtest = 1
			} else if (reason == "" && line ~ /: skipped: /) {
				reason = line
				sub(/^.*: skipped: /, "", reason)
			}
			if (line ~ /[^ \t]/)
				last = line
			if (end)
				output = 0
		}
		/<\/testcase>/ && skip {
			if (reason == "")
				reason = gtest || last == "" ? "no reason given" : last
			print name ": " reason
		}' "$1"
}

# A stage's commands are chained with &&: under || (as here), set -e would
# not stop a stage at its first failure.  JUNIT is where the stage's ctest
# writes its report, empty for a stage without one.
stage() {
	local name=$1 junit=$2 start=$SECONDS status=0 line
	shift 2
	echo "=== $name"
	[ -z "$junit" ] || rm -f "$junit"
	"$@" || status=$?
	local result=ok
	if [ "$status" -ne 0 ]; then
		result="FAILED (status $status)"
		failed=1
	fi
	summary+=("$(printf '%-28s %5d s  %s' "$name" $((SECONDS - start)) "$result")")
	if [ -n "$junit" ] && [ -f "$junit" ]; then
		while IFS= read -r line; do
			summary+=("    skipped: $line")
		done < <(skipped "$junit")
	fi
}

# Each build is configured with its tests: a build directory that the
# main job left, configured without them, gets them here.
plain() {
	cmake -S . -B "$build" -DBUILD_TESTING=ON -DVESK_WERROR=ON &&
		cmake --build "$build" -j"$jobs" &&
		ctest --test-dir "$build" --output-on-failure -j"$jobs" --output-junit "$build/ctest.xml"
}

# Children of the tests inherit these where the tests pass them on.  Fewer
# kills in the crash test: each round is several times slower here, and the
# plain build has already run the full number.
sanitized() {
	cmake -S . -B "$build-asan" -DBUILD_TESTING=ON -DVESK_SANITIZE=ON -DVESK_WERROR=ON &&
		cmake --build "$build-asan" -j"$jobs" &&
		ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
			UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
			VESK_CRASH_ROUNDS=12 \
			ctest --test-dir "$build-asan" --output-on-failure -j"$jobs" \
			--output-junit "$build-asan/ctest.xml"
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
	cmake -S . -B "$build-i386" -DBUILD_TESTING=ON -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
		-DDEB_HOST_ARCH=i386 -DVESK_WERROR=ON &&
		cmake --build "$build-i386" -j"$jobs" &&
		ctest --test-dir "$build-i386" --output-on-failure -j"$jobs" \
			--output-junit "$build-i386/ctest.xml"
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

stage "plain build and tests" "$build/ctest.xml" plain
stage "sanitizer build and tests" "$build-asan/ctest.xml" sanitized
lacks=$(i386_lacks)
if [ -z "$lacks" ]; then
	stage "i386 build and tests" "$build-i386/ctest.xml" i386
else
	echo "=== i386 build and tests: skipped, $lacks"
	summary+=("$(printf '%-28s %5s    %s' "i386 build and tests" - "skipped: $lacks")")
fi
if command -v gcovr >/dev/null; then
	stage "coverage" "$build-coverage/ctest.xml" coverage
else
	echo "=== coverage: skipped, gcovr is not installed"
	summary+=("$(printf '%-28s %5s    %s' "coverage" - "skipped: gcovr is not installed")")
fi
if [ "$fuzz_time" -gt 0 ]; then
	stage "fuzzing ($fuzz_time s)" "" fuzz
fi

echo "=== each stage, its time and result"
printf '%s\n' "${summary[@]}"
exit "$failed"
