#!/bin/sh
# Configures, builds and runs every test of the suite, twice over: with the
# programs as they ship (build/) and with them built under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/). The two builds are made side
# by side, and their tests run side by side in one CTest run (build-suite/),
# so that one job budget covers both.
#
# The sanitized build makes the programs, the tracer and the binaries that
# run the suite's own code in their own process (the model's tests); its
# black-box cases run the plain build's test binaries against its own
# programs (SUITE_BLACKBOX_FROM, tests/CMakeLists.txt). The static checks,
# which read the same text in both builds, run once, from the plain build
# (its sanitized twins carry the label static-repeat).
#
# The budget comes from the cores this process may run on (nproc follows
# taskset and cpusets): a job per core for each build, eight test slots per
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
"") labels="--label-exclude soak|static-repeat" ;;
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

# A folder configured by the Makefile generator of earlier versions is
# configured afresh for Ninja: its cache goes.
for dir in build build-asan; do
    if grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
done

cmake --preset default
cmake --preset asan -DSUITE_BLACKBOX_FROM="$top/build"

# Both builds at once, each with a job per core. Debian 12's Ninja (1.11)
# takes no make job server to share; run side by side, the two lists share
# the cores until both end, rather than one build's last links and longest
# sources leaving cores idle before the other starts. TERM=dumb: plain
# lines, each with its build's name, rather than two status lines written
# over each other.
TERM=dumb NINJA_STATUS="[plain %f/%t] " cmake --build --preset default -j "$cores" &
plain=$!
TERM=dumb NINJA_STATUS="[asan %f/%t] " cmake --build --preset asan -j "$cores" &
asan=$!
status=0
wait "$plain" || status=$?
wait "$asan" || status=$?
[ "$status" = 0 ] || exit "$status"

mkdir -p build-suite
cat > build-suite/CTestTestfile.cmake <<CTEST
# Both builds' tests in one CTest run; written by tools/test.sh.
subdirs("$top/build" "$top/build-asan")
CTEST
cd build-suite
ctest --parallel "$((8 * cores))" --resource-spec-file "$top/tests/resources.json" \
    $labels --output-on-failure --no-tests=error
