#!/bin/sh
# Configures, builds and runs every test of the suite: once with the
# programs as they ship, once with them built under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $TEST_PACKAGES
cmake --workflow --preset default
cmake --workflow --preset asan
