#!/bin/sh
# Usage: replay-without-shm.sh CORPUS [EMULATOR...] FUZZ_REPLAY
#
# The corpus replay where /dev/shm cannot be written, as in a chroot that
# mounts none of its own: the fuzz target must make its scratch directory
# elsewhere.  /dev/shm is made read-only in a mount namespace of the test's
# own, in a user namespace too for a caller who is not root.
set -eu
corpus=$1
shift
test=fuzz.corpus_replay_without_shm
userns=
[ "$(id -u)" -eq 0 ] || userns=--map-root-user
if ! unshare --mount $userns true 2>/dev/null; then
	echo "$test: skipped: no mount namespace of its own (unshare --mount $userns)"
	exit 77
fi
exec unshare --mount $userns sh -c '
	test=$1 corpus=$2
	shift 2
	if ! mount -t tmpfs -o ro tmpfs /dev/shm; then
		echo "$test: skipped: cannot mount a read-only tmpfs on /dev/shm"
		exit 77
	fi
	if (: >/dev/shm/probe) 2>/dev/null; then
		echo "$test: /dev/shm is still writable" >&2
		exit 1
	fi
	exec "$@" "$corpus"' sh "$test" "$corpus" "$@"
