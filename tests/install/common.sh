# Sourced by the install tests, after `test=NAME` and the test's `need`s.
# CMake passes the build tree as $1 and the rest in the environment:
#   VESK_CMAKE                the cmake that configured the build
#   VESK_PREFIX               the install prefix configured
#   VESK_BINDIR, VESK_LIBDIR, VESK_INCLUDEDIR, VESK_MANDIR
#                             the install directories, relative to the prefix
#   VESK_FULL_LIBDIR, VESK_FULL_INCLUDEDIR
#                             the same two with the prefix configured
#   VESK_CC, VESK_CFLAGS      the project's C compiler, and the flags a program
#                             needs to load this build of the library
#                             (the sanitizers' in a checked build, clang's
#                             --target in a cross build)
#   VESK_CC_TARGET            the target clang is told, in a cross build
#   VESK_SYSTEM_CC            the system's C compiler for the target: cc, or
#                             in a cross build the target's
#   VESK_CHECKED_BUILD        1 in a checked (sanitizer or fuzzing) build
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${1:?usage: $0 BUILD_DIR}

skip() {
	echo "$test: skipped: $*"
	exit 77
}

fail() {
	echo "$test: $*" >&2
	exit 1
}

# The release, as vesk.h declares it: major, minor, patch and M.m.p.
header_number() {
	sed -n "s/^#define VESK_VERSION_$1 \([0-9][0-9]*\)\$/\1/p" "$source_dir/include/vesk.h"
}
major=$(header_number MAJOR)
minor=$(header_number MINOR)
patch=$(header_number PATCH)
[ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] ||
	fail "no VESK_VERSION_MAJOR, _MINOR and _PATCH numbers in $source_dir/include/vesk.h"
version=$major.$minor.$patch

need() {
	for program in "$@"; do
		command -v "$program" >/dev/null 2>&1 || skip "$program is not installed"
	done
}

scratch=
start() {
	scratch=$(mktemp -d "${TMPDIR:-/tmp}/vesk-$test.XXXXXX") || fail "no scratch directory"
	trap 'rm -rf "$scratch"' EXIT
	trap 'exit 129' HUP
	trap 'exit 130' INT
	trap 'exit 143' TERM
	# The programs take the current directory for their home.
	cd "$scratch" || fail "cannot enter $scratch"
}

# Installs the build tree and moves the result to PREFIX, so that nothing
# can lean on the path it was installed to.
install_tree() {
	"$VESK_CMAKE" --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" 2>&1 ||
		fail "cmake --install failed: $(cat "$scratch/install.log")"
	mv "$scratch/staged" "$1"
}

# Every file and link of an installed tree under ROOT, in the order of sort;
# the targets file named after the build type is shown as
# vesk-targets-CONFIG.cmake.
installed_files() {
	(cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' |
		sed 's|/vesk-targets-[^/]*\.cmake$|/vesk-targets-CONFIG.cmake|' | LC_ALL=C sort)
}

# header_functions HEADER: the functions HEADER declares, one a line (a
# typedef declares none).
header_functions() {
	sed -n '/^typedef/d; s/^[a-z][a-z0-9_ ]*[ *]\(vesk_[a-z0-9_]*\)(.*/\1/p' "$1"
}

# The pages of the C interface's manual, as the source has them: vesk, the
# overview, and one for each function or family of functions.
man3_pages() {
	(cd "$source_dir/include/man3" && ls -- *.3) | sed 's/\.3$//'
}

# The names that section 3 of the manual answers to: every page's, and
# every function's of the header, each of which has a page or a link to the
# page it shares.
man3_names() {
	{ man3_pages; header_functions "$source_dir/include/vesk.h"; } | LC_ALL=C sort -u
}

expected_files() {
	{
		for name in $(man3_names); do
			echo "$VESK_MANDIR/man3/$name.3"
		done
		cat <<EOF
$VESK_BINDIR/vesk_inspect
$VESK_BINDIR/vesk_upgrade
$VESK_BINDIR/vesk_upgrade_tree
$VESK_INCLUDEDIR/vesk.h
$VESK_LIBDIR/cmake/vesk/vesk-config-version.cmake
$VESK_LIBDIR/cmake/vesk/vesk-config.cmake
$VESK_LIBDIR/cmake/vesk/vesk-targets-CONFIG.cmake
$VESK_LIBDIR/cmake/vesk/vesk-targets.cmake
$VESK_LIBDIR/libvesk-3.3.so
$VESK_LIBDIR/libvesk.so
$VESK_LIBDIR/pkgconfig/vesk.pc
$VESK_MANDIR/man1/vesk_inspect.1
$VESK_MANDIR/man1/vesk_upgrade.1
$VESK_MANDIR/man1/vesk_upgrade_tree.1
EOF
	} | LC_ALL=C sort
}

check_files() {
	installed_files "$1" >"$scratch/files.got"
	expected_files >"$scratch/files.expected"
	diff -u "$scratch/files.expected" "$scratch/files.got" >"$scratch/files.diff" ||
		fail "$2 holds other files than expected:
$(cat "$scratch/files.diff")"
}

# expect STATUS STDOUT COMMAND...: COMMAND, with no environment but PATH,
# must end with STATUS, print exactly the line STDOUT (nothing when empty)
# and nothing on standard error.
expect() {
	want_status=$1 want_out=$2
	shift 2
	status=0
	env -i PATH=/usr/bin:/bin "$@" >"$scratch/run.out" 2>"$scratch/run.err" || status=$?
	if [ -n "$want_out" ]; then
		printf '%s\n' "$want_out" >"$scratch/run.expected"
	else
		: >"$scratch/run.expected"
	fi
	if [ "$status" -ne "$want_status" ] || ! cmp -s "$scratch/run.out" "$scratch/run.expected" ||
		[ -s "$scratch/run.err" ]; then
		fail "$*: exit status $status (expected $want_status)
stdout: $(cat "$scratch/run.out")
expected: $want_out
stderr: $(cat "$scratch/run.err")"
	fi
}

# expect_loaded PROGRAM LIBRARY [NAME=VALUE...]: PROGRAM, run with only the
# variables given, loads libvesk-3.3.so from the file LIBRARY.
expect_loaded() {
	program=$1 library=$2
	shift 2
	env -i PATH=/usr/bin:/bin "$@" ldd "$program" >"$scratch/ldd" 2>&1 ||
		fail "ldd $program: $(cat "$scratch/ldd")"
	loaded=$(sed -n 's/^[[:space:]]*libvesk-3\.3\.so => \(.*\) (0x[0-9a-f]*)$/\1/p' "$scratch/ldd")
	[ -n "$loaded" ] && [ "$(readlink -f "$loaded")" = "$(readlink -f "$library")" ] ||
		fail "$program does not load $library:
$(cat "$scratch/ldd")"
}

# upgraded_by INSPECT STDOUT COMMAND...: COMMAND, given a copy of a format 1
# sample as its last argument, prints the line STDOUT (nothing when empty)
# and makes the copy a current format 3 file with the same records, as
# INSPECT (a vesk_inspect, run with the NAME=VALUE settings of
# $inspect_env) sees it.
sample=f1-4096.vesk
inspect_env=
upgraded_by() {
	inspect=$1 stdout=$2
	shift 2
	mkdir -p "$scratch/work"
	file=$scratch/work/$sample
	cp "$source_dir/examples/$sample" "$file"
	status=0
	# shellcheck disable=SC2086 # the settings are words of their own
	before=$(env -i $inspect_env "$inspect" "$file" 2>&1) || status=$?
	[ "$status" -eq 1 ] || fail "$inspect $file before: exit status $status: $before"
	records=$(printf '%s\n' "$before" | sed -n 's/.* \([0-9][0-9]*\) records,.*/\1/p')
	[ -n "$records" ] || fail "no record count in: $before"
	expect 0 "$stdout" "$@" "$file"
	# shellcheck disable=SC2086
	after=$(env -i $inspect_env "$inspect" "$file" 2>&1) || fail "$inspect $file after: $after"
	case $after in
	"$file: format 3, "*" $records records, "*", current") ;;
	*) fail "after $*: $after (before: $before)" ;;
	esac
}
