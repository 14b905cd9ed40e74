#!/bin/sh
# The suite's benchmark: what each program costs and how closely it keeps
# its seconds.
#
#   bench/run.sh [RUNS] [SUITE_RUNS]
#   bench/run.sh suite [SUITE_RUNS]
#
# Runs every program RUNS times (default 3) under tracetree, and the whole
# test suite SUITE_RUNS times (default 1), then prints a markdown table and
# writes it to bench/results.md. Every figure is a median over the runs.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $TEST_PACKAGES hyperfine time
MODE=all
if [ "${1:-}" = suite ]; then
    # bench/run.sh suite [SUITE_RUNS]: the suite's rows alone, put in place
    # of those in bench/results.md.
    MODE=suite
    shift
fi
if [ "$MODE" = suite ]; then
    SUITE_RUNS=${1:-1}
else
    RUNS=${1:-3}
    SUITE_RUNS=${2:-1}
fi

cmake --preset default >/dev/null
cmake --build --preset default --parallel "$(nproc)" >/dev/null
BIN=$PWD/build/bin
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
# command. Then, in that clone, each pass alone under the same job budget,
# for the wall time of one pass against its longest case.
suite=$work/suite.md
cores=$(nproc)
{
    echo "## The test suite (median of $SUITE_RUNS runs, $cores cores)"
    echo
    echo "*whole suite* is \`./tools/test.sh\` from a clean clone: configure, both builds and"
    echo "both passes' tests side by side in one CTest run. Each pass is then run alone in that"
    echo "clone under the same budget ($((8 * cores)) test slots): its wall time, its longest"
    echo "case, and the ratio of the two."
    echo
    echo "| whole suite, wall (s) | tests of both passes, wall (s) | pass | pass alone, wall (s) | longest case (s) | ratio | that case |"
    echo "|---|---|---|---|---|---|---|"
} > "$suite"
# longest CASE-LOG PREFIX: the longest case whose name starts with PREFIX
# (empty: the plain pass, whose names have no prefix), "SECONDS NAME".
longest() {
    awk -v prefix="$2" '/Test +#[0-9]+:/ {
        name = $4; t = $(NF - 1) + 0
        asan = index(name, "asan.") == 1
        if ((prefix == "" && asan) || (prefix != "" && !asan)) next
        if (t > max) { max = t; best = name } }
        END { printf "%.2f %s\n", max, best }' "$1"
}
i=0
while [ "$i" -lt "$SUITE_RUNS" ]; do
    i=$((i + 1))
    printf 'running the test suite from a clean clone (%d of %d)\n' "$i" "$SUITE_RUNS" >&2
    clone=$work/clone
    rm -rf "$clone"
    git clone --quiet "$PWD" "$clone"
    start=$(date +%s.%N)
    (cd "$clone" && ./tools/test.sh) >"$work/suite.$i.log" 2>&1 || true
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.1f\n", $2 - $1 }' >> "$work/suite.wall"
    awk '/Total Test time \(real\)/ { print $(NF - 1) }' "$work/suite.$i.log" >> "$work/suite.tests"
    for pass in default asan; do
        (cd "$clone" && ctest --preset "$pass" --parallel "$((8 * cores))") >"$work/$pass.$i.log" 2>&1 || true
        awk '/Total Test time \(real\)/ { print $(NF - 1) }' "$work/$pass.$i.log" >> "$work/$pass.wall"
        prefix=; [ "$pass" = asan ] && prefix=asan.
        longest "$work/$pass.$i.log" "$prefix" >> "$work/$pass.longest"
    done
    rm -rf "$clone"
done
wall=$(median < "$work/suite.wall")
tests=$(median < "$work/suite.tests")
for pass in default asan; do
    pwall=$(median < "$work/$pass.wall")
    plong=$(cut -d' ' -f1 "$work/$pass.longest" | median)
    name=$(sort -n "$work/$pass.longest" | tail -n 1 | cut -d' ' -f2)
    ratio=$(echo "$pwall $plong" | awk '$2 > 0 { printf "%.2f", $1 / $2 }')
    echo "| $wall | $tests | $pass | $pwall | $plong | $ratio | $name |" >> "$suite"
done

if [ "$MODE" = suite ]; then
    # Every other section stays as it was measured; the suite's own one
    # (up to the next heading) is replaced where it stood.
    awk -v new="$suite" '
        /^## The test suite \(/ { while ((getline l < new) > 0) print l; skip = 1; done = 1; next }
        skip && /^## / { skip = 0; print ""; }
        !skip { print }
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
