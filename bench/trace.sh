#!/bin/bash
# What tracing costs: the same runs bare, under tracetree and under
# `strace -f`, side by side in one run of this script.
#
#   bench/trace.sh [RUNS]
#
# 1. Checkpoints: the moment each banner (1, 3, 5 s) of a tree program
#    reaches its reader, minus the same moment of the bare run; median of
#    RUNS runs (default 5).
# 2. A loop of 200 short processes (fork, exit, wait), timed by hyperfine.
# 3. The tracer's own CPU over a whole lock pair run (about 20 s): user +
#    system time of the traced run (tracetree and the program it waited
#    for), minus that of the bare run.
# Prints markdown tables and puts them into their section of
# bench/results.md, leaving the other sections as they are.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $PROGRAM_PACKAGES hyperfine strace
RUNS=${1:-5}

cmake --preset default >/dev/null
cmake --build --preset default -j 8 >/dev/null
BIN=$PWD/build/bin
LOOP=$PWD/build/support/spawnloop
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Each line of standard input with its arrival, in ms since $1 (an
# $EPOCHREALTIME).
stamp() {
    local start=$1 line
    while IFS= read -r line; do
        echo "$(awk -v a="$EPOCHREALTIME" -v b="$start" 'BEGIN { printf "%.3f", (a - b) * 1000 }') $line"
    done
}

# How each variant runs a program. tracetree makes no output whose file is
# the null device (nothing could read it), so these runs measure what the
# tracing costs the program, not what drawing the run costs afterwards;
# the loop below is also timed with the picture and the story written into
# files, so that that cost is shown too.
run_bare() { "$@"; }
run_tracetree() { "$BIN/tracetree" -o /dev/null -s /dev/null "$@"; }
run_strace() { strace -f -o /dev/null "$@"; }
variants="bare tracetree strace"

# 1. Checkpoints.
checkpoints="forktree-fanout 3 2
forktree-indexed 3 2
forktree-zombie 0 0"
cd "$BIN" # the programs expect nothing else of their folder
# The variants take turns, run after run, so that the machine's load as it
# drifts weighs on all three alike.
while read -r program args; do
    for r in $(seq "$RUNS"); do
        for v in $variants; do
            start=$EPOCHREALTIME
            # shellcheck disable=SC2086
            run_$v "./$program" $args 2>/dev/null | stamp "$start" >"$work/$program.$v.$r"
        done
    done
done <<<"$checkpoints"
cd - >/dev/null

table1=$work/checkpoints.md
{
    echo "### Checkpoints"
    echo
    echo "When each banner line reached the reader, in ms after the start: the bare run's"
    echo "median, then how much later the traced runs' medians came (median of $RUNS runs each)."
    echo
    echo "| program | banner | bare (ms) | tracetree (+ms) | strace -f (+ms) |"
    echo "|---|---|---|---|---|"
    while read -r program args; do
        for k in 1 3 5; do
            for v in $variants; do
                cat "$work/$program".$v.* | awk -v k="$k" '$0 ~ (" " k " second") { print $1 }' | median >"$work/m.$v"
            done
            bare=$(cat "$work/m.bare")
            tt=$(awk -v a="$(cat "$work/m.tracetree")" -v b="$bare" 'BEGIN { printf "%+.1f", a - b }')
            st=$(awk -v a="$(cat "$work/m.strace")" -v b="$bare" 'BEGIN { printf "%+.1f", a - b }')
            echo "| $program $args | $k s | $bare | $tt | $st |"
        done
    done <<<"$checkpoints"
    echo
} >"$table1"

# 2. The loop of 200 processes.
hyperfine -N --warmup 3 --runs 30 --export-markdown "$work/loop.raw.md" \
    -n bare "$LOOP 200 wait" \
    -n tracetree "$BIN/tracetree -o /dev/null -s /dev/null $LOOP 200 wait" \
    -n "tracetree, picture and story into files" \
    "$BIN/tracetree -o $work/loop.svg -s $work/loop.txt $LOOP 200 wait" \
    -n "strace -f" "strace -f -o /dev/null $LOOP 200 wait" >/dev/null
# ... and 200 that each start a program (fork, exec, exit, wait).
shloop="for i in \$(seq 200); do /bin/true; done"
hyperfine -N --warmup 2 --runs 15 --export-markdown "$work/execloop.raw.md" \
    -n bare "sh -c '$shloop'" \
    -n tracetree "$BIN/tracetree -o /dev/null -s /dev/null sh -c '$shloop'" \
    -n "strace -f" "strace -f -o /dev/null sh -c '$shloop'" >/dev/null
table2=$work/loop.md
{
    echo "### 200 short processes"
    echo
    echo "fork, exit and wait, 200 times, one after another (hyperfine, 30 runs). With"
    echo "its outputs into /dev/null tracetree makes none of them; the third row has it"
    echo "draw the picture and write the story of the 200 processes into files:"
    echo
    cat "$work/loop.raw.md"
    echo
    echo "A shell starting /bin/true 200 times: fork, exec, exit and wait (hyperfine, 15 runs):"
    echo
    cat "$work/execloop.raw.md"
    echo
} >"$table2"

# 3. The tracer's own CPU over a lock pair run: bash's time, which counts in
# milliseconds (GNU time's 10 ms steps would show 0 for all three).
cpu() {
    local TIMEFORMAT='%3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>"$work/time" || true
    awk '{ printf "%.3f", $1 + $2 }' "$work/time"
}
cd "$BIN"
bare_cpu=$(cpu ./lockpair-backoff)
tt_cpu=$(cpu "$BIN/tracetree" -o /dev/null -s /dev/null -e "$work/lock.jsonl" ./lockpair-backoff)
st_cpu=$(cpu strace -f -o /dev/null ./lockpair-backoff)
cd - >/dev/null
mutex_events=$(grep -cE '"kind":"(lock|trylock|unlock)"' "$work/lock.jsonl" || true)
table3=$work/cpu.md
{
    echo "### CPU over a lock pair run"
    echo
    echo "lockpair-backoff, about 20 s; user + system seconds of the whole run (bash's time:"
    echo "the command and what it waited for), and what tracing adds to the bare run. The"
    echo "traced run recorded $mutex_events mutex calls."
    echo
    echo "| run | CPU (s) | added by tracing (s) |"
    echo "|---|---|---|"
    echo "| bare | $bare_cpu | - |"
    echo "| tracetree | $tt_cpu | $(awk -v a="$tt_cpu" -v b="$bare_cpu" 'BEGIN { printf "%.3f", a - b }') |"
    echo "| strace -f | $st_cpu | $(awk -v a="$st_cpu" -v b="$bare_cpu" 'BEGIN { printf "%.3f", a - b }') |"
    echo
} >"$table3"

section=$work/section.md
{
    echo "## Cost of tracing (bench/trace.sh)"
    echo
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) CPUs, $(uname -r); bare runs, tracetree and"
    echo "strace -f side by side in one run of the script."
    echo
    cat "$table1" "$table2" "$table3"
} >"$section"
cat "$section"

# Our section of bench/results.md, in place; the rest as it was.
results=bench/results.md
touch "$results"
awk -v file="$section" '
    /^## Cost of tracing \(bench\/trace.sh\)/ { skip = 1; while ((getline line < file) > 0) print line; done = 1; next }
    skip && /^## / { skip = 0 }
    !skip { print }
    END { if (!done) { print ""; while ((getline line < file) > 0) print line } }
' "$results" >"$work/results.md"
cp "$work/results.md" "$results"
