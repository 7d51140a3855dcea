#!/bin/bash
# Usage: tests/fresh-machine.sh [-d DIR] [-k] [-p PATH] [-s | -u] [REPOSITORY]
#
# Proves that the two set-up commands at the top of README.md work on a fresh
# minimal Debian system: builds one of this machine's own release with
# debootstrap (minbase, mirror taken from this machine's apt sources) in a
# chroot, clones REPOSITORY into it, and runs there, as root,
# the README's "Main job" command and then its "All tests" command, each in a
# fresh login shell in the clone.  Nothing is installed between them: the
# commands must bring in all they need.  With -u the "All tests" command
# runs once more, as a normal user.  Then, in the same way,
# tests/install/system-packages.sh builds the Debian packages with what the
# commands installed, installs them with apt, uses them and purges them.
# Exits 0 only when all succeed.  Nothing it prints names the package
# archive.
#
#   REPOSITORY  a local git checkout (default: the one this script is in).
#               Only its committed HEAD is cloned: uncommitted changes in
#               its work tree are NOT tested.
#   -d DIR      scratch directory, which must not exist or be empty
#               (default: $VESK_FRESH_DIR, else a new /var/tmp/vesk-fresh.*).
#               It holds the chroot (DIR/root) and the logs (DIR/*.log).
#   -k          keep DIR at the end.  Without -k it is removed when both
#               commands succeeded and kept, for inspection, when not.
#   -p PATH     where the clone goes in the chroot (default /root/NAME, NAME
#               being the checkout's directory name).
#   -s          skip the "All tests" command (the packages then build after
#               .ci/install-deps --tests, which the main job does not run).
#   -u          after root's run of the "All tests" command, run it again as
#               a normal user made in the chroot (vesk-user), in a clone of
#               its own: with what root's run installed, the tests must pass
#               without root, skipping what needs it and saying why.
#
# Needs root (debootstrap, chroot, mounts), the network to the mirror, a few
# GB in DIR and several minutes (the test run alone fuzzes for two minutes).
# Installs debootstrap on this machine with apt-get when it is missing.
set -euo pipefail

usage() {
	sed -n '2p' "$0" | sed 's/^# //' >&2
	exit 2
}

log() { printf 'fresh-machine: %s\n' "$*"; }
# The logs are shown in part; the archive's address in them is not.
scrub() { sed -E 's#[A-Za-z][A-Za-z0-9+.-]*://[^[:space:]]*#<address>#g'; }
die() { printf 'fresh-machine: %s\n' "$*" >&2; exit 1; }

scratch=${VESK_FRESH_DIR:-}
keep=no
clone=
all_tests=yes
as_user=no
test_user=vesk-user
while getopts 'd:kp:suh' opt; do
	case $opt in
	d) scratch=$OPTARG ;;
	k) keep=yes ;;
	p) clone=$OPTARG ;;
	s) all_tests=no ;;
	u) as_user=yes ;;
	*) usage ;;
	esac
done
shift $((OPTIND - 1))
[ $# -le 1 ] || usage
[ "$all_tests" = yes ] || [ "$as_user" = no ] || usage
repository=${1:-$(dirname "$0")/..}

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap, chroot and mounts)"
repository=$(git -C "$repository" rev-parse --show-toplevel) ||
	die "not a git checkout: $repository"
clone=${clone:-/root/$(basename "$repository")}
case $clone in /?*) ;; *) die "-p needs an absolute path: $clone" ;; esac

# Set once the chroot exists, and while a command runs; the exit trap works
# from these.
root=
removable=no
child=

# The first mirror in this machine's apt sources that serves the release,
# in one-line format or deb822 (apt reads *.list and *.sources only).
find_mirror() {
	local suite=$1 file
	for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -f "$file" ] || continue
		awk -v suite="$suite" '
			$1 == "deb" {
				i = 2
				if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
				if ($(i + 1) == suite) { print $i; exit }
			}' "$file"
	done
	for file in /etc/apt/sources.list.d/*.sources; do
		[ -f "$file" ] || continue
		awk -v suite="$suite" '
			BEGIN { RS = ""; FS = "\n" }
			{
				delete f
				for (n = 1; n <= NF; n++) {
					if ($n ~ /^#/ || $n !~ /:/) continue
					key = tolower(substr($n, 1, index($n, ":") - 1))
					f[key] = " " substr($n, index($n, ":") + 1) " "
				}
				if (f["types"] ~ / deb / && f["suites"] ~ (" " suite " ") &&
				    f["enabled"] !~ / no /) {
					split(f["uris"], uris, " ")
					print uris[1]
					exit
				}
			}' "$file"
	done
}

# Mount points at or below $1, innermost first.
mounts_under() {
	awk -v top="$1" '$5 == top || index($5, top "/") == 1 { print $5 }' \
		/proc/self/mountinfo | tac
}

# Runs a command, its output in the file $1, in a process group of its own
# and in the background: a signal to this script is then handled at once,
# and can end all the command began.
in_background() {
	local file=$1 status=0
	shift
	setsid "$@" >"$file" 2>&1 </dev/null &
	child=$!
	wait "$child" || status=$?
	child=
	return "$status"
}

stop_child() {
	[ -n "$child" ] || return 0
	kill -s TERM -- "-$child" 2>/dev/null || true
	wait "$child" 2>/dev/null || true
	child=
}

# Whatever still runs inside the chroot would keep its mounts busy.
kill_chroot_processes() {
	local signal pid found
	for signal in TERM KILL; do
		found=no
		for pid in /proc/[0-9]*; do
			if [ "$(readlink "$pid/root" 2>/dev/null)" = "$root" ]; then
				kill -s "$signal" "${pid#/proc/}" 2>/dev/null && found=yes
			fi
		done
		[ "$found" = yes ] || return 0
		sleep 3
	done
}

cleanup() {
	local status=$? point loop file
	trap - EXIT INT TERM
	stop_child
	if [ -n "$root" ]; then
		kill_chroot_processes
		for point in $(mounts_under "$root"); do
			umount "$point" 2>/dev/null || umount -l "$point" ||
				log "could not unmount $point"
		done
		# A loop device a test left attached to an image in the chroot.
		losetup -n -l -O NAME,BACK-FILE 2>/dev/null |
			while read -r loop file; do
				case $file in "$root"/*) losetup -d "$loop" || true ;; esac
			done
		if [ -n "$(mounts_under "$root")" ]; then
			log "still mounted under $root, so $scratch is kept"
		elif [ "$keep" = no ] && [ "$removable" = yes ] && [ "$status" -eq 0 ]; then
			rm -rf --one-file-system "$scratch"
			log "removed $scratch"
		else
			log "kept $scratch"
		fi
	fi
	exit "$status"
}

make_scratch() {
	if [ -z "$scratch" ]; then
		scratch=$(mktemp -d /var/tmp/vesk-fresh.XXXXXX)
	fi
	scratch=$(realpath -m "$scratch")
	# mountinfo escapes blanks and backslashes; such a path would not match.
	case $scratch in *[[:space:]\\]*) die "no blanks or backslashes in DIR, please: $scratch" ;; esac
	if [ -e "$scratch" ]; then
		[ -d "$scratch" ] && [ -z "$(ls -A "$scratch")" ] ||
			die "$scratch exists and is not an empty directory"
	fi
	mkdir -p "$scratch"
	root=$scratch/root
	mkdir "$root"
	removable=yes
}

need_debootstrap() {
	command -v debootstrap >/dev/null && return 0
	log "debootstrap is missing; installing it here with apt-get"
	apt-get update -qq
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
}

# Runs a command, its output in a log; on failure shows the log's end.
logged() {
	local file=$1 status=0
	shift
	in_background "$file" "$@" || status=$?
	if [ "$status" -ne 0 ]; then
		tail -n 40 "$file" | scrub | sed 's/^/    | /'
	fi
	return "$status"
}

# What the tests see on a real machine: host devices through /dev (so loop
# devices the kernel adds appear), a shm of the chroot's own, /proc, /sys.
# Slave mounts, so that unmounting here never reaches this machine's tree.
# The root is a mount point of its own, as / is: tests that make their
# mount namespace private fail on a chroot that is not one.
mount_system() {
	mount --bind "$root" "$root"
	mount --make-private "$root"
	mount -t proc proc "$root/proc"
	mount --rbind /sys "$root/sys"
	mount --make-rslave "$root/sys"
	mount --rbind /dev "$root/dev"
	mount --make-rslave "$root/dev"
	mount -t tmpfs -o mode=1777,nosuid,nodev shm "$root/dev/shm"
	[ -c "$root/dev/loop-control" ] ||
		log "warning: no /dev/loop-control; tests that loop-mount will skip"
}

# The first indented line after the line that starts with $1.
readme_command() {
	awk -v head="$1" '
		index($0, head) == 1 { found = 1; next }
		found && /^(    |\t)/ { sub(/^[ \t]+/, ""); print; exit }' "$2"
}

as_minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# Runs one README command in a fresh login shell of the chroot, in the clone:
# root's, or with a third argument the normal user's.
run_in_chroot() {
	local user=root home=/root dir=$clone
	if [ -n "${3:-}" ]; then
		user=$3 home=/home/$3 dir=$user_clone
	fi
	in_background "$2" chroot --userspec="$user:$user" "$root" \
		/usr/bin/env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/bash \
		/bin/bash -lc 'cd "$1" && eval "$2"' bash "$dir" "$1"
}

# The normal user, with a clone of the commit tested in its home.
make_user() {
	user_clone=/home/$test_user/$(basename "$clone")
	chroot "$root" useradd --create-home --shell /bin/bash "$test_user" &&
		git clone -q --no-hardlinks "$root$clone" "$root$user_clone" &&
		chroot "$root" chown -R "$test_user:$test_user" "$user_clone"
}

results=()
# step TITLE COMMAND LOG [USER]
step() {
	local title=$1 command=$2 file=$3 start=$SECONDS status=0 took
	log "$title: $command"
	log "  output: $file"
	run_in_chroot "$command" "$file" "${4:-}" || status=$?
	took=$(as_minutes $((SECONDS - start)))
	log "  $title took $took, exit status $status"
	if [ "$status" -ne 0 ]; then
		log "  last lines of its output:"
		tail -n 40 "$file" | scrub | sed 's/^/    | /'
	fi
	# tests/run-all.sh's summary: each stage's time and result, and what it
	# skipped and why, which says what this environment could not do.
	scrub <"$file" | sed -n '/^=== each stage, its time and result$/,$p' | sed 's/^/    /'
	if [ "$status" -eq 0 ]; then
		grep -h '^packages: ' "$file" | scrub | sed 's/^/    /' || true
	fi
	results+=("$(printf '%-24s %8s  exit %d' "$title:" "$took" "$status")")
	return "$status"
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

. /etc/os-release
[ "${ID:-}" = debian ] && [ -n "${VERSION_CODENAME:-}" ] ||
	die "this machine is not Debian with a release codename"
release=$VERSION_CODENAME
mirror=$(find_mirror "$release" | head -n 1)
[ -n "$mirror" ] || die "no mirror for $release in this machine's apt sources"
mirror=${mirror%/}
need_debootstrap
make_scratch
log "scratch directory $scratch"

start=$SECONDS
log "debootstrap --variant=minbase $release from this machine's mirror (log: $scratch/debootstrap.log)"
logged "$scratch/debootstrap.log" \
	debootstrap --variant=minbase "$release" "$root" "$mirror" ||
	die "debootstrap failed"
bootstrap_took=$(as_minutes $((SECONDS - start)))
log "minimal system ready in $bootstrap_took"
mount_system

log "cloning the committed HEAD of $repository to $clone"
mkdir -p "$root$(dirname "$clone")"
logged "$scratch/clone.log" git clone --no-hardlinks "$repository" "$root$clone" ||
	die "git clone failed"
# From the clone: the checkout may have moved on meanwhile.
commit=$(git -C "$root$clone" log -1 --format='%h %s')
log "testing $commit"
readme=$root$clone/README.md
main_job=$(readme_command "Main job" "$readme")
all_tests_command=$(readme_command "All tests" "$readme")
[ -n "$main_job" ] && [ -n "$all_tests_command" ] ||
	die "README.md lacks an indented command after \"Main job\" or \"All tests\""

failed=0
step "main job" "$main_job" "$scratch/main-job.log" || failed=1
if [ "$all_tests" = yes ]; then
	step "all tests" "$all_tests_command" "$scratch/all-tests.log" || failed=1
fi
if [ "$as_user" = yes ]; then
	log "making the user $test_user, with a clone of its own"
	make_user >"$scratch/user.log" 2>&1 ||
		die "could not make the user $test_user: $(tail -n 5 "$scratch/user.log")"
	step "all tests as $test_user" "$all_tests_command" "$scratch/all-tests-user.log" \
		"$test_user" || failed=1
fi
packages_command="tests/install/system-packages.sh --on-this-system"
[ "$all_tests" = yes ] || packages_command=".ci/install-deps --tests && $packages_command"
step "packages" "$packages_command" "$scratch/packages.log" || failed=1

echo "=== summary"
echo "release:   Debian $VERSION_ID ($release), $(dpkg --print-architecture), minbase in $bootstrap_took"
echo "tested:    $commit"
printf '%s\n' "${results[@]}"
if [ "$failed" -eq 0 ] && [ "$as_user" = yes ]; then
	echo "result:    both README commands, the tests also as $test_user, and the packages" \
		"succeeded on a fresh system"
elif [ "$failed" -eq 0 ] && [ "$all_tests" = yes ]; then
	echo "result:    both README commands and the packages succeeded on a fresh system"
elif [ "$failed" -eq 0 ]; then
	echo "result:    the main job and the packages succeeded on a fresh system (all tests skipped)"
else
	echo "result:    FAILED (logs in $scratch)"
fi
exit "$failed"
