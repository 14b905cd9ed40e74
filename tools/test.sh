#!/bin/sh
# Configures, builds and runs every test of the suite, twice over: with the
# programs as they ship (build/) and with them built under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/). The two builds are made side
# by side under one make job server, and their tests run side by side in one
# CTest run (build-suite/), so that one job budget covers both.
#
# The budget comes from the cores this process may run on (nproc follows
# taskset and cpusets): a job per core for the builds, eight test slots per
# core for CTest, where each case declares the slots it takes (see
# tests/CMakeLists.txt).
#
#   tools/test.sh         every test but the soak
#   tools/test.sh soak    the same builds, then the soak cases alone (label
#                         soak: thousands of lock pair runs, the fault sweep
#                         five times over), for whoever changes the lock
#                         protocols or a family's frame
set -eu
case "${1:-}" in
"") labels="--label-exclude soak" ;;
soak) labels="--label-regex soak" ;;
*)
    echo "usage: tools/test.sh [soak]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
. tools/packages.sh
need $TEST_PACKAGES
# The replay page's lint and browser checks come from npm.
page_tooling

cores=$(nproc)
top=$PWD

cmake --preset default
cmake --preset asan

# make passes its job server to both builds ("+"): together they never run
# more than $cores compilers.
make --no-print-directory -j"$cores" -f - all <<'MAKE'
all: plain asan
plain:
	+cmake --build --preset default
asan:
	+cmake --build --preset asan
MAKE

mkdir -p build-suite
cat > build-suite/CTestTestfile.cmake <<CTEST
# Both builds' tests in one CTest run; written by tools/test.sh.
subdirs("$top/build" "$top/build-asan")
CTEST
cd build-suite
ctest --parallel "$((8 * cores))" --resource-spec-file "$top/tests/resources.json" \
    $labels --output-on-failure --no-tests=error
