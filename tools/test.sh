#!/bin/sh
# Configures, builds and runs every test of the suite.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $TEST_PACKAGES
exec cmake --workflow --preset default
