#!/bin/sh
# Builds the programs and runs a first demonstration: forktree-zombie,
# a child that stays a zombie for the whole five-second timeline.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $PROGRAM_PACKAGES
cmake --preset programs
cmake --build --preset programs --target forktree-zombie
echo "\$ build-programs/bin/forktree-zombie 0 0"
exec build-programs/bin/forktree-zombie 0 0
