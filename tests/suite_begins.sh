#!/bin/sh
# Usage: suite_begins.sh BUILD_DIR
# Before every other test of a run: the list of scratch directories that
# the tests make starts empty, and a stamp marks when the run began, for
# suite.left_nothing.
set -eu
mkdir -p "$1/Testing"
rm -f "$1/Testing/scratch-made"
touch "$1/Testing/suite-began"
