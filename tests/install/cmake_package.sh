#!/bin/sh
# A CMake project that does find_package(vesk CONFIG REQUIRED) with
# CMAKE_PREFIX_PATH at the installed tree gets vesk::vesk with the header's
# directory, builds a program that upgrades a file, and is refused a version
# of another minor release.
set -eu
test=install.cmake_package
. "$(dirname "$0")/common.sh"
need ldd
start

prefix=$scratch/prefix
install_tree "$prefix"
lib=$prefix/$VESK_LIBDIR

# configure DIR [-DNAME=VALUE...]: the consumer project configured in DIR.
configure() {
	dir=$1
	shift
	"$VESK_CMAKE" -S "$here/consumer" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" \
		-DCMAKE_C_COMPILER="$VESK_CC" ${VESK_CC_TARGET:+-DCMAKE_C_COMPILER_TARGET="$VESK_CC_TARGET"} \
		-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
		-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF "$@" >"$dir.log" 2>&1
}

# The version asked, and whether this release answers it: its minor release
# up to it, and nothing later nor of another minor release.
older=
[ "$minor" -eq 0 ] || older="$major.$((minor - 1)) no"
for pair in "$major.$minor yes" "$version yes" "$major.$minor.0 yes" \
	"$major.$minor.$((patch + 1)) no" ${older:+"$older"} "$major.$((minor + 1)) no" \
	"$((major + 1)).0 no"; do
	set -- $pair
	status=0
	configure "$scratch/find-$1" -DVESK_FIND_ONLY=ON -DVESK_WANTED="$1" || status=$?
	case $2:$status in
	yes:0) ;;
	no:0) fail "find_package(vesk $1) accepted $version" ;;
	yes:*) fail "find_package(vesk $1) failed: $(cat "$scratch/find-$1.log")" ;;
	no:*) grep -q "$version" "$scratch/find-$1.log" ||
		fail "find_package(vesk $1) failed for another reason: $(cat "$scratch/find-$1.log")" ;;
	esac
done

client=$scratch/client
configure "$client" -DCMAKE_C_FLAGS="${VESK_CFLAGS:-} -Wall -Wextra -Werror" \
	-DCMAKE_EXPORT_COMPILE_COMMANDS=ON ||
	fail "configuring the consumer failed: $(cat "$client.log")"
found=$(sed -n 's/^vesk_DIR:PATH=//p' "$client/CMakeCache.txt")
[ "$(readlink -f "$found")" = "$(readlink -f "$lib/cmake/vesk")" ] ||
	fail "find_package took vesk from $found, not $lib/cmake/vesk"
"$VESK_CMAKE" --build "$client" >"$client/build.log" 2>&1 ||
	fail "building the consumer failed: $(cat "$client/build.log")"
grep -q -e "-isystem $prefix/$VESK_INCLUDEDIR " -e "-I$prefix/$VESK_INCLUDEDIR " \
	"$client/compile_commands.json" ||
	fail "vesk::vesk brought no include directory $prefix/$VESK_INCLUDEDIR:
$(cat "$client/compile_commands.json")"

# CMake gives a program built against an imported library a RUNPATH to it.
expect_loaded "$client/client" "$lib/libvesk-3.3.so"
upgraded_by "$prefix/$VESK_BINDIR/vesk_inspect" "vesk $version" "$client/client"
