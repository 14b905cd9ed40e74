#!/bin/sh
# Configures, builds and runs every test of the suite, twice over: with the
# programs as they ship (build/) and with them built under AddressSanitizer
# and UndefinedBehaviorSanitizer (build-asan/).
#
# The sanitized build makes the programs, the tracer and the binaries that
# run the suite's own code in their own process (the model's tests); its
# black-box cases run the plain build's test binaries against its own
# programs (SUITE_BLACKBOX_FROM, tests/CMakeLists.txt). The static checks,
# which read the same text in both builds, run once, from the plain build
# (its sanitized twins carry the label static-repeat).
#
# The work overlaps, so that the cores are kept busy from the builds' start
# to the last tests (measured: every core busy from the first seconds of
# the builds until the sanitized tests run alone):
#
#   1. both builds start together, the sanitized one at a lower priority,
#      so that the plain build, which both passes' tests need, ends first;
#      the sanitized one makes the families' programs first
#      (family-programs), then what its package holds (shipped: the
#      programs, the tracer, the manual pages), then the rest;
#   2. when the plain build ends, its tests start beside the sanitized
#      build, which takes what the tests leave of the cores (they mostly
#      sleep in the programs' whole-second timings, which keep the cores
#      they were measured with). In the same CTest run go the
#      sanitized cases of the families that run only their programs (tree,
#      relay, lockpair, hello, harness), so that the tree listings' LISTING
#      alone cases (tests/CMakeLists.txt), which must have the machine's
#      tree programs to themselves, hold across both passes: a CTest
#      resource holds only within one CTest run. Beside them, at a lower
#      priority (below), the static checks, which read only the sources and
#      the compile commands, with tracemodel's precompiled header, which
#      clang must not find half written: hence not before the plain build
#      has ended. As soon as the sanitized build has made what its package
#      holds, the sanitized package is made and judged (label
#      sanitized-package) in a CTest run of its own, at the sanitized
#      build's priority: it reads files and runs no tree program, and
#      making the package and then lintian take 25 s alone, one after the
#      other, 45 s on a loaded machine, which as the last run's first
#      case was its whole length;
#   3. when both the sanitized build and the first run have ended, the
#      rest of the sanitized cases run: those that need the sanitized
#      tracer or its model (labelled sanitized-*), and the check that reads
#      the sanitized build's compile commands.
#
# Each CTest run has a folder of its own under build-suite/ (its times and
# logs), and the output of the runs beside the first (the static checks, the
# sanitized package) is kept in their folder's log and printed when they
# end, rather than written between the tests' lines. The script's status is
# the first failure's: a build, the plain tests, the sanitized tests, the
# sanitized package or the static checks; each run's failures are printed
# with their output.
#
# The budget comes from the cores this process may run on (nproc follows
# taskset and cpusets): a job per core for each build, eight test slots per
# core for each CTest run, where each case declares the slots it takes (see
# tests/CMakeLists.txt).
#
#   tools/test.sh         every test but the soak
#   tools/test.sh soak    the same builds, then the soak cases alone (label
#                         soak: thousands of lock pair runs, the fault sweep
#                         five times over), for whoever changes the lock
#                         protocols or a family's frame
set -eu
case "${1:-}" in
"") mode=all ;;
soak) mode=soak ;;
*)
    echo "usage: tools/test.sh [soak]" >&2
    exit 2
    ;;
esac
cd "$(dirname "$0")/.."
began=$(date +%s.%N)
. tools/packages.sh
need $TEST_PACKAGES

cores=$(nproc)
top=$PWD

# A folder configured by the Makefile generator of earlier versions is
# configured afresh for Ninja: its cache goes.
for dir in build build-asan; do
    if grep -qs '^CMAKE_GENERATOR:INTERNAL=Unix Makefiles$' "$dir/CMakeCache.txt"; then
        rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
    fi
done

# Seconds since the script started, for the lines that mark each stage.
say() {
    printf 'tools/test.sh: +%s s: %s\n' \
        "$(echo "$began $(date +%s.%N)" | awk '{ printf "%.1f", $2 - $1 }')" "$*"
}

# Every stage runs in the background, in a session of its own, so that an
# interrupt ends it with everything it started (the compilers under Ninja,
# the cases under CTest): a process of its own group, which a signal to
# the group reaches, where one to CTest or CMake alone would leave their
# children running. The test harness starts every program in a session of
# its own on a terminal of its own, so the cases do not see the difference.
#
# A session is also a scheduling group of its own where the kernel groups
# by session (autogroup: on in Debian's kernels, and where this was
# measured): the groups share the cores evenly whatever their processes'
# nice values (measured: the plain build took 99 s rather than 58 to 62 s
# beside a sanitized build niced with nice alone). A
# stage that yields (start_low) is therefore niced as a group too, where
# there is one; elsewhere its nice value is what counts.
running=""
start() {
    setsid "$@" &
    running="$running $!"
}
# start_low N COMMAND...: at nice value N.
start_low() {
    start sh -c 'echo "$0" >/proc/self/autogroup 2>/dev/null || true; exec nice -n "$0" "$@"' "$@"
}
# full_weight PID: the stage at nice 0 from now on, where the kernel groups
# by session. A group at nice 10 weighs a tenth of one at 0, at 19 a
# seventieth: once the tests a stage yielded to have ended, it would
# otherwise yield to whatever else the machine runs (beside 13 busy loops
# the sanitized build was still compiling minutes later, and clang-tidy's
# cases ran into their timeout). Raising a group's weight needs root; an
# ordinary user's stage goes on as it was.
full_weight() {
    echo 0 2>/dev/null >"/proc/$1/autogroup" || true
}
# finish PID: waits for the stage, which is then no longer one to end.
finish() {
    rc=0
    wait "$1" || rc=$?
    left=""
    for p in $running; do [ "$p" = "$1" ] || left="$left $p"; done
    running=$left
    return "$rc"
}
stop() {
    for p in $running; do kill -TERM "-$p" 2>/dev/null || true; done
    running=""
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap 'stop; exit 129' HUP
trap 'stop' EXIT

# suite_folder NAME DIRS...: build-suite/NAME, a folder for one CTest run
# over the tests of the build folders DIRS, where it keeps its times and
# log.
suite_folder() {
    folder=build-suite/$1
    shift
    dirs=""
    for d in "$@"; do dirs="$dirs \"$top/$d\""; done
    mkdir -p "$folder"
    cat > "$folder/CTestTestfile.cmake" <<CTEST
# Written by tools/test.sh.
subdirs($dirs)
CTEST
}
# tests [low N] NAME ctest ARGUMENTS...: the CTest run of build-suite/NAME
# in the background (at nice value N with low); its pid in $!.
tests() {
    how=start
    if [ "$1" = low ]; then
        how="start_low $2"
        shift 2
    fi
    dir=$1
    shift
    $how sh -c 'cd "$0" && exec "$@"' "$top/build-suite/$dir" "$@" \
        --resource-spec-file "$top/tests/resources.json" --output-on-failure --no-tests=error
}

# The replay page's lint and browser checks come from npm: its packages are
# set up (page_tooling) beside the configuring and the builds, which do not
# need them (from a clean clone npm took 3 s before anything else began),
# and the tests wait for them. The two builds are configured side by side,
# the sanitized one's output kept and shown when both are done.
start sh -ec '. tools/packages.sh; page_tooling'
tooling=$!
mkdir -p build-suite
start sh -c 'exec cmake --preset asan -DSUITE_BLACKBOX_FROM="$0" >"$1" 2>&1' \
    "$top/build" "$top/build-suite/asan-configure.log"
asan_configure=$!
configure_rc=0
cmake --preset default || configure_rc=$?
asan_configure_rc=0
finish "$asan_configure" || asan_configure_rc=$?
cat build-suite/asan-configure.log
[ "$configure_rc" = 0 ] || exit "$configure_rc"
[ "$asan_configure_rc" = 0 ] || exit "$asan_configure_rc"

# Debian 12's Ninja (1.11) takes no make job server to share; run side by
# side, each build with a job per core, the two lists share the cores until
# both end, rather than one build's last links and longest sources leaving
# cores idle. TERM=dumb: plain lines, each with its build's name, rather
# than two status lines written over each other.
# (Through env: an assignment before a function call may outlive the call
# in some shells.)
start env TERM=dumb NINJA_STATUS="[plain %f/%t] " cmake --build --preset default -j "$cores"
plain=$!
# The sanitized build makes the families' programs first (family-programs:
# a few seconds), then what its package holds, then the rest; each mark
# says that a part is done.
programs_built=$top/build-suite/sanitized-programs.built
shipped_built=$top/build-suite/sanitized-shipped.built
rm -f "$programs_built" "$shipped_built"
start_low 10 env TERM=dumb NINJA_STATUS="[asan %f/%t] " sh -c \
    'cmake --build --preset asan -j "$0" --target family-programs && : >"$1" &&
     cmake --build --preset asan -j "$0" --target shipped && : >"$2" &&
     exec cmake --build --preset asan -j "$0"' "$cores" "$programs_built" "$shipped_built"
asan=$!
# The first failure's status is the script's.
status=0
failed() {
    [ "$status" != 0 ] || status=$1
}
plain_rc=0
finish "$plain" || plain_rc=$?
say "the plain build has ended ($plain_rc)"
failed "$plain_rc"
# page_tooling has said on stderr what it lacks.
tooling_rc=0
finish "$tooling" || tooling_rc=$?
if [ "$tooling_rc" != 0 ]; then
    say "the page's npm packages are not set up ($tooling_rc)"
    exit "$tooling_rc"
fi
# The sanitized build stays at its lower priority beside the tests: it
# ends with the first test run, or up to 15 s after it, all the same
# (measured), and at full weight it starved the cases' programs beside 13
# busy loops.

if [ "$mode" = soak ]; then
    finish "$asan" || failed $?
    [ "$status" = 0 ] || exit "$status"
    suite_folder soak build build-asan
    tests soak ctest --parallel "$((8 * cores))" --label-regex soak
    finish "$!" || failed $?
    exit "$status"
fi

if [ "$plain_rc" != 0 ]; then
    # Its errors and the sanitized build's both shown, as when the two
    # builds end together.
    finish "$asan" || true
    exit "$plain_rc"
fi

# The static checks' fixture setup, page.tooling, is left to the plain
# tests, which need it too: the tooling was checked above (page_tooling),
# and the case runs once.
suite_folder static build
tests low 19 static ctest --parallel "$((8 * cores))" --label-regex static \
    --fixture-exclude-setup page-tooling >build-suite/static/log 2>&1
static=$!
say "the static checks start (build-suite/static/log)"
# The sanitized cases of the families that run only their programs (tree,
# relay, lockpair, hello, harness: tests/CMakeLists.txt) join the plain
# ones, in the same CTest run, so that the LISTING resource holds across
# both: their programs are built by now, or their build has failed. The
# sanitized build's own test binaries not yet built are listed as
# NAME_NOT_BUILT placeholders; their cases, all labelled sanitized-*, wait
# for the sanitized run below.
while [ ! -e "$programs_built" ] && kill -0 "$asan" 2>/dev/null; do sleep 0.2; done
if [ -e "$programs_built" ]; then
    suite_folder plain build build-asan
    say "the plain tests start, with the sanitized cases of the families' programs"
else
    suite_folder plain build
    say "the plain tests start; the sanitized programs did not build"
fi
tests plain ctest --parallel "$((8 * cores))" --label-exclude 'soak|static|sanitized-' \
    --exclude-regex '_NOT_BUILT$'
plain_tests=$!

# The sanitized package's run, once the sanitized build has made what the
# package holds (its cpack installs what is built and builds nothing).
package=""
start_package() {
    [ -z "$package" ] && [ -e "$shipped_built" ] || return 0
    suite_folder package build-asan
    tests low 10 package ctest --parallel "$((8 * cores))" --label-regex '^sanitized-package$' \
        >build-suite/package/log 2>&1
    package=$!
    say "the sanitized package's cases start (build-suite/package/log)"
}
while kill -0 "$plain_tests" 2>/dev/null; do
    start_package
    sleep 0.2
done
finish "$plain_tests" || failed $?
say "the plain tests have ended"
full_weight "$asan"
while [ -z "$package" ] && [ ! -e "$shipped_built" ] && kill -0 "$asan" 2>/dev/null; do
    sleep 0.2
done
start_package
[ -z "$package" ] || full_weight "$package"

asan_rc=0
finish "$asan" || asan_rc=$?
say "the sanitized build has ended ($asan_rc)"
failed "$asan_rc"
if [ "$asan_rc" = 0 ]; then
    # asan.static.assertions-kept reads this build's own compile commands:
    # it is no repeat, and runs here.
    suite_folder asan build-asan
    tests asan ctest --parallel "$((8 * cores))" --label-regex 'sanitized-|static' \
        --label-exclude 'soak|static-repeat|sanitized-package'
    finish "$!" || failed $?
    say "the sanitized tests have ended"
fi
if [ -n "$package" ]; then
    package_rc=0
    finish "$package" || package_rc=$?
    echo "The sanitized package (build-suite/package/log):"
    cat build-suite/package/log
    failed "$package_rc"
fi

full_weight "$static"
static_rc=0
finish "$static" || static_rc=$?
echo "The static checks (build-suite/static/log):"
cat build-suite/static/log
failed "$static_rc"
say "done ($status)"
exit "$status"
