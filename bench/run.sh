#!/bin/sh
# The suite's benchmark: what each program costs and how closely it keeps
# its seconds, and what the README's test command costs.
#
#   bench/run.sh [RUNS] [SUITE_RUNS]
#   bench/run.sh suite [SUITE_RUNS]
#
# Runs every program RUNS times (default 3) under tracetree, and the whole
# test suite SUITE_RUNS times (default 1), then prints a markdown table and
# writes it to bench/results.md. Every figure is a median over the runs.
#
# The suite's figures (bench/run.sh suite): each run is the README's command,
# `CI=true ./tools/test.sh`, in a clean clone of this repository's HEAD, on
# the cores this script may use (nproc, which follows taskset), with every
# run's wall time, the part before its first tests (the packages' check,
# configuring, the plain build), the rest (the plain tests with the
# sanitized cases of the families' programs, the static checks and the
# sanitized build beside them, then the rest of the sanitized tests), the
# wall time of each pass's tests, its longest case and the ratio of the
# tests' part to it, and its result; then one clean plain build
# (`cmake --preset default`, `cmake --build --preset default`) for its CPU
# time (user + system). Each run is a row of its own, so that "green in a
# row" can be read off them. The procedures for the figures of the issue:
#
#   bench/run.sh suite                      all cores
#   taskset -c 0,1 bench/run.sh suite 3     two cores, three in a row
#   BUSY=13 taskset -c 2-14 bench/run.sh suite 3
#                                           13 cores under 13 busy loops
#                                           (started on the same cores, for
#                                           each run, and ended after it)
#   as an ordinary user (the packages installed): the same command run by
#   that user, from a clone in its home (the pid namespace cases skip)
#
# The rows replace the suite's section of bench/results.md only when the
# run is from the repository's own folder; they are printed either way.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
MODE=all
if [ "${1:-}" = suite ]; then
    # bench/run.sh suite [SUITE_RUNS]: the suite's rows alone, put in place
    # of those in bench/results.md.
    MODE=suite
    shift
fi
if [ "$MODE" = suite ]; then
    SUITE_RUNS=${1:-1}
    need $TEST_PACKAGES time
else
    RUNS=${1:-3}
    SUITE_RUNS=${2:-1}
    need $TEST_PACKAGES hyperfine time
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The middle value; a whole number prints as one ("2", not "2.000").
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "-"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    if (m == int(m)) printf "%d\n", m; else printf "%.3f\n", m }'; }

# program and arguments, one per line
programs="forktree-zombie 0 0
forktree-args 0 0
forktree-pidtable 3 1
forktree-indexed 3 1
forktree-fanout 3 2
forktree-countdown 3 2
forktree-daemon 3 0
forktree-late 1 0
forkstorm 0 0
forktree-doubling 0 0
pidpipe-relay
pidpipe-checked
pidpipe-stdin
pidpipe-double
pidpipe-text
lockpair-backoff
lockpair-trace
lockpair-swap
lockpair-ordered
forkhello"

if [ "$MODE" = all ]; then
cmake --preset default >/dev/null
cmake --build --preset default --parallel "$(nproc)" >/dev/null
BIN=$PWD/build/bin
results=$work/results.md
{
    echo "## Cost of one run (median of $RUNS runs)"
    echo
    echo "CPU is user + system time in milliseconds: *own* counts the program's own processes"
    echo "and threads only (tracetree, from each task's scheduler statistics at its exit);"
    echo "*with commands* adds the shell commands it waited for (/usr/bin/time, which counts in"
    echo "steps of 10 ms, and only the processes the starting one waited for). Peak memory is"
    echo "the largest resident set of any one of the program's processes. Wall is the time until"
    echo "the shell gets its status back (/usr/bin/time, 10 ms steps): 0 for programs whose"
    echo "starting process ends at once while others go on."
    echo
    echo "| program | processes and threads | CPU own (ms) | CPU with commands (ms) | peak memory (KiB) | wall (s) |"
    echo "|---|---|---|---|---|---|"
} > "$results"

drift=$work/drift.md
{
    echo "## Checkpoint drift of the tree programs (median of $RUNS runs)"
    echo
    echo "The moment each banner command started, minus its ideal second, in milliseconds:"
    echo "measured without tracing, from the test suite's preload record of each system() call."
    echo
    echo "| program | 1 s | 3 s | 5 s |"
    echo "|---|---|---|---|"
} > "$drift"

echo "$programs" | while read -r prog args; do
    printf 'measuring %s %s\n' "$prog" "$args" >&2
    i=0
    while [ "$i" -lt "$RUNS" ]; do
        i=$((i + 1))
        events=$work/$prog.$i.jsonl
        # From the program folder: the relay programs start ./killer there.
        (cd "$BIN" && ./tracetree -o /dev/null -s /dev/null -e "$events" ./$prog $args </dev/null >/dev/null 2>&1) || true
        (cd "$BIN" && /usr/bin/time -f '%e %U %S' -o "$work/$prog.$i.time" ./$prog $args </dev/null >/dev/null 2>&1) || true
        # Forked processes can outlive the one that time waits for.
        sleep 1
        # The raw events, one JSON object a line: each task's usage at its
        # end; each task's beginning as the run's start or a spawn (a fork,
        # a vfork or a thread).
        awk 'function num(key) {
                 if (!match($0, "\"" key "\":[0-9.e+-]+")) return 0
                 return substr($0, RSTART + length(key) + 3, RLENGTH - length(key) - 3) + 0 }
             /"kind":"usage"/ { cpu += num("cpu_ms"); if (num("hwm_kb") > hwm) hwm = num("hwm_kb") }
             /"kind":"(start|spawn)"/ { n++ }
             END { printf "%.3f %d %d\n", cpu, hwm, n }' "$events" >> "$work/$prog.own"
        # GNU time puts "Command exited with non-zero status N" first when it is.
        awk 'NF == 3 && $1 ~ /^[0-9.]+$/ { printf "%.0f %.2f\n", ($2 + $3) * 1000, $1 }' "$work/$prog.$i.time" >> "$work/$prog.with"
        # Banner starts: the first of each checkpoint, in time order.
        # Drift untraced: ptrace stops would slow the banner and listing
        # commands themselves. The test suite's preload records when each
        # system() call began; the first recorded call is the start.
        case "$prog" in
        fork*)
            lib=$PWD/build/support/libharness-preload64.so
            [ "$prog" = forktree-pidtable ] && lib=$PWD/build/support/libharness-preload32.so
            rec=$work/$prog.$i.rec
            (cd "$BIN" && HARNESS_RECORD="$rec" LD_PRELOAD="$lib" ./$prog $args </dev/null >/dev/null 2>&1) || true
            # Until the last of its processes has ended: forktree-daemon's
            # survivor runs on after the shell has its status back.
            while pgrep -x "$(printf %.15s "$prog")" >/dev/null; do sleep 0.2; done
            # The earliest banner start near each checkpoint second (1, 3, 5).
            awk -F'\t' 'NR == 1 || $1 < t0 { t0 = $1 } { t[NR] = $1; name[NR] = $5; what[NR] = $9 }
                 END { for (i = 1; i <= NR; i++) {
                           if (name[i] != "system" || what[i] !~ /cmd=echo/) continue
                           s = (t[i] - t0) / 1e9; if (s > 6.5) continue
                           k = int(s / 2) + 1; d = (s - (2 * k - 1)) * 1000
                           if (!(k in b) || d < b[k]) b[k] = d }
                       for (k = 1; k <= 3; k++) if (k in b) printf "%d %.1f\n", k, b[k] }' "$rec" >> "$work/$prog.drift"
            ;;
        esac
    done
    own=$(cut -d' ' -f1 "$work/$prog.own" | median)
    hwm=$(cut -d' ' -f2 "$work/$prog.own" | median)
    tasks=$(cut -d' ' -f3 "$work/$prog.own" | median)
    with=$(cut -d' ' -f1 "$work/$prog.with" | median)
    wall=$(cut -d' ' -f2 "$work/$prog.with" | median)
    echo "| $prog $args | $tasks | $own | $with | $hwm | $wall |" >> "$results"
    case "$prog" in
    fork*)
        if [ -s "$work/$prog.drift" ]; then
            d1=$(awk '$1 == 1 { print $2 }' "$work/$prog.drift" | median)
            d3=$(awk '$1 == 2 { print $2 }' "$work/$prog.drift" | median)
            d5=$(awk '$1 == 3 { print $2 }' "$work/$prog.drift" | median)
            echo "| $prog $args | $d1 | $d3 | $d5 |" >> "$drift"
        fi
        ;;
    esac
done

# What the checkpoint's own commands cost when run bare in this session: the
# drift of checkpoint k should be about k-1 times that (plus the sleeps'
# wake-up), and nothing of the program's own.
hyperfine --style none --ignore-failure --export-json "$work/bare.json" --warmup 3 --runs 20 \
    "sh -c 'echo ============================== 1 second passed'" \
    "sh -c 'ps -e -o pid,ppid,pgid,sess,comm | grep forktree'" >/dev/null 2>&1
bare=$(awk -F: '/"median"/ { gsub(/[ ,]/, "", $2); printf "%.1f ", $2 * 1000 }' "$work/bare.json")
banner_ms=$(echo "$bare" | cut -d' ' -f1)
listing_ms=$(echo "$bare" | cut -d' ' -f2)
{
    echo
    echo "The same commands run bare in this session (hyperfine, median of 20): banner"
    echo "$banner_ms ms, listing $listing_ms ms; a checkpoint pair therefore delays the next one"
    echo "by about their sum, which is what the 3 s and 5 s columns should show for one observer."
} >> "$drift"

fi

# The test suite as a contributor meets it: a clean clone, the README's
# command, one row per run.
suite=$work/suite.md
cores=$(nproc)
commit=$(git rev-parse --short HEAD)
{
    echo "## The test suite ($cores cores${BUSY:+, $BUSY busy loops}; bench/run.sh suite)"
    echo
    echo "Each row is one run of the README's command, \`CI=true ./tools/test.sh\`, from a clean"
    echo "clone at $commit, measured $(date -u +%Y-%m-%d) on $(uname -r): its wall time in all,"
    echo "the part before the first tests (the packages' check, configuring and the plain build),"
    echo "the part from there on (the plain tests with the sanitized cases of the families' programs"
    echo "($((8 * cores)) slots), the static checks and the sanitized build beside them, then the rest of"
    echo "the sanitized tests ($((8 * cores)) slots)), the wall time of those three CTest runs (the plain"
    echo "run, the static checks, the sanitized run), the longest case of"
    echo "the plain and sanitized tests, the ratio of the part from the first tests on to it, the"
    echo "longest static check (niced, beside the rest), and the load average (one minute) as the"
    echo "run started and ended. *One plain build* is the CPU time (user + system) of a clean build"
    echo "of the default preset alone, after the runs."
    echo
    echo "| run | whole suite (s) | before the tests (s) | from the tests on (s) | plain, static, sanitized tests (s) | longest case (s) | from the tests on / longest | that case | longest static check (s) | load | result |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|"
} > "$suite"
busy_pids=""
start_busy() {
    busy_pids=""
    n=0
    while [ "$n" -lt "${BUSY:-0}" ]; do
        n=$((n + 1))
        sh -c 'while :; do :; done' &
        busy_pids="$busy_pids $!"
    done
}
stop_busy() {
    for p in $busy_pids; do kill "$p" 2>/dev/null || true; done
    busy_pids=""
}
trap 'stop_busy; rm -rf "$work"' EXIT
load() { cut -d' ' -f1 /proc/loadavg; }
i=0
while [ "$i" -lt "$SUITE_RUNS" ]; do
    i=$((i + 1))
    printf 'running the test suite from a clean clone (%d of %d)\n' "$i" "$SUITE_RUNS" >&2
    clone=$work/clone
    rm -rf "$clone"
    git clone --quiet "$PWD" "$clone"
    start_busy
    load0=$(load)
    start=$(date +%s.%N)
    (cd "$clone" && CI=true ./tools/test.sh </dev/null) >"$work/suite.$i.log" 2>&1 || true
    end=$(date +%s.%N)
    load1=$(load)
    stop_busy
    log=$work/suite.$i.log
    wall=$(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }')
    # tools/test.sh marks when the first tests start ("+S s: the plain
    # tests start"), in seconds since it started; the clone and the shell
    # before it are counted before the tests too.
    before=$(awk -v wall="$wall" '/^tools\/test.sh: \+[0-9.]+ s: the plain tests start/ { s = substr($2, 2) }
                   /^tools\/test.sh: \+[0-9.]+ s: done/ { d = substr($2, 2) }
                   END { if (s != "" && d != "") printf "%.1f", wall - d + s }' "$log")
    tests=$(echo "$wall ${before:-}" | awk 'NF == 2 { printf "%.1f", $1 - $2 }')
    # Each CTest run's own wall time, in the order they print it: the plain
    # tests, the sanitized tests, then the static checks, whose output
    # comes at the end.
    runs=$(awk '/Total Test time \(real\)/ { t[++n] = $(NF - 1) }
                END { if (n == 3) printf "%s, %s, %s", t[1], t[3], t[2]; else for (i = 1; i <= n; i++) printf "%s%s", (i > 1 ? ", " : ""), t[i] }' "$log")
    # The longest case: "N/M Test #K: NAME ....   Passed   S sec", of the
    # plain and sanitized tests, and apart from them the longest of the
    # static checks, whose output tools/test.sh prints last.
    set -- $(awk '/^The static checks \(build-suite\/static\/log\):/ { static = 1 }
                  /Test +#[0-9]+:/ { t = $(NF - 1) + 0
                      if (static) { if (t > smax) smax = t }
                      else if (t > max) { max = t; best = $4 } }
                  END { printf "%.2f %s %.2f\n", max, best, smax }' "$log")
    longest=$1
    name=$2
    static_longest=$3
    ratio=$(echo "${tests:-0} $longest" | awk '$2 > 0 { printf "%.2f", $1 / $2 }')
    # The three runs' summaries added up.
    result=$(awk '/tests passed, .* tests failed out of/ { failed += $4; all += $NF; n++ }
                  END { if (!n) exit; if (failed == 0) printf "%d green", all; else printf "%d of %d failed", failed, all }' "$log")
    [ -n "$result" ] || result="did not reach its tests (log: $(tail -n 1 "$log"))"
    echo "| $i | $wall | ${before:--} | ${tests:--} | ${runs:--} | $longest | ${ratio:--} | $name | $static_longest | $load0 to $load1 | $result |" >> "$suite"
    # Keep the cases that failed, with their output, for the notes.
    grep -E '^ *[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted)' "$log" | sed 's/^/    /' >> "$work/failed.txt" || true
    rm -rf "$clone"
done
# One plain build alone, from a clean clone: its CPU time.
printf 'one clean plain build\n' >&2
clone=$work/clone
rm -rf "$clone"
git clone --quiet "$PWD" "$clone"
(cd "$clone" && cmake --preset default >/dev/null &&
    /usr/bin/time -f '%U %S %e' -o "$work/plain.time" \
        cmake --build --preset default --parallel "$cores" >/dev/null)
cpu=$(awk '{ printf "%.0f s of CPU (user %.0f, system %.0f) in %.0f s", $1 + $2, $1, $2, $3 }' "$work/plain.time")
rm -rf "$clone"
{
    echo
    echo "One plain build: $cpu, $cores jobs."
    if [ -s "$work/failed.txt" ]; then
        echo
        echo "Cases that failed:"
        echo
        cat "$work/failed.txt"
    fi
} >> "$suite"

if [ "$MODE" = suite ]; then
    # Every section stays as it was measured: the new one goes before the
    # suite's sections of earlier runs (newest first), which stay as
    # history.
    awk -v new="$suite" '
        !done && /^## The test suite/ { while ((getline l < new) > 0) print l; print ""; done = 1 }
        { print }
        END { if (!done) { print ""; while ((getline l < new) > 0) print l } }' \
        bench/results.md > "$work/results.new"
    cp "$work/results.new" bench/results.md
    cat "$suite"
    exit 0
fi
{
    echo "# Benchmark"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, $(uname -r)."
    echo
    cat "$results"
    echo
    cat "$drift"
    echo
    cat "$suite"
} > bench/results.md
cat bench/results.md
