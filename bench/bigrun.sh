#!/bin/bash
# What big runs cost: the classic counter (four threads, 250,000
# lock/unlock pairs each) and shell loops of 3,000 and 20,000 /bin/true,
# each bare and under tracetree side by side in one run of this script, with
# tracetree's peak memory, the size of its outputs, how its page opens in
# headless Chromium, and what its picture costs to draw (bench/programs/
# picture.cpp, on the events of one more traced run: the picture alone); and
# the page alone of a hand-made run of 20,000 processes, most of them there
# at once (tests/page/bigrun.mjs).
#
#   bench/bigrun.sh [RUNS] [BIG_RUNS]
#
# RUNS (default 5) runs of each but the 20,000 loop, which takes BIG_RUNS
# (default 2): a traced run of it takes most of a minute.
#
# Prints markdown tables and puts them into their section of
# bench/results.md (or of the file RESULTS names), leaving the other
# sections as they are.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $PROGRAM_PACKAGES time chromium
page_tooling
RUNS=${1:-5}
BIG_RUNS=${2:-2}

cmake --preset default >/dev/null
cmake --build --preset default -j 5 --target tracetree tracetree-probe pagegen tracefilter tracemodel >/dev/null
BIN=$PWD/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O1 -g -pthread bench/programs/counter.c -o "$work/counter"
for floor in 0 1 2; do
    cc -O2 -fPIC -shared -DFLOOR=$floor bench/programs/lockfloor.c -o "$work/floor$floor.so" -ldl
done
# Against the model library that tracetree was just linked with.
g++ -std=c++20 -O2 -Itrace bench/programs/picture.cpp build/trace/libtracemodel.a -o "$work/picture"
# And against the tracer's own seccomp filter.
g++ -std=c++20 -O2 -Itrace bench/programs/stoponly.cpp build/trace/libtracefilter.a -o "$work/stoponly"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run: its wall seconds, to the microsecond (the bare counter takes a
# few hundredths, and /usr/bin/time tells hundredths only and adds its own
# start to what is timed around it).
measure() {
    local start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    local end=$EPOCHREALTIME
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }'
}

# One run's peak memory (KB), of the command itself.
peak() {
    /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null 2>&1 || true
    cat "$work/time"
}

# name runs command: bare and traced take turns, run after run.
bench() {
    local name=$1 runs=$2
    shift 2
    for r in $(seq "$runs"); do
        measure "$@" >>"$work/$name.bare"
        measure "$BIN/tracetree" -o "$work/$name.svg" -s "$work/$name.txt" -H "$work/$name.html" \
            "$@" >>"$work/$name.traced"
        # The run's own part: no output is made whose file is the null device.
        measure "$BIN/tracetree" -o /dev/null -s /dev/null "$@" >>"$work/$name.quiet"
    done
    # Tracetree's peak memory in one more run with its outputs.
    peak "$BIN/tracetree" -o "$work/$name.svg" -s "$work/$name.txt" -H "$work/$name.html" \
        "$@" >"$work/$name.peak"
    # The events of one more run, for the picture's own cost.
    "$BIN/tracetree" -e "$work/$name.jsonl" -o /dev/null -s /dev/null "$@" >/dev/null 2>&1 || true
}

bench counter "$RUNS" "$work/counter" 250000
# The counter's floors: libraries that only stand in for the two calls
# (bench/programs/lockfloor.c), and tracetree's own library with no tracer
# to hand its records to (it drops them when its buffer is full), each
# taking turns with the bare counter.
for r in $(seq "$RUNS"); do
    measure "$work/counter" 250000 >>"$work/floor.bare"
    for floor in 0 1 2; do
        measure env LD_PRELOAD="$work/floor$floor.so" "$work/counter" 250000 >>"$work/floor$floor"
    done
    measure env LD_PRELOAD="$PWD/build/libexec/proc-visible/tracetree-probe.so" \
        "$work/counter" 250000 >>"$work/floor.library"
done
bench loop "$RUNS" sh -c 'for i in $(seq 3000); do /bin/true; done'
# The 3,000 loop's floor: a tracer that only stops where tracetree stops
# (bench/programs/stoponly.cpp), taking turns with the bare loop and with
# tracetree writing nothing.
for r in $(seq "$RUNS"); do
    for how in bare stops quiet; do
        case $how in
        bare) set -- ;;
        stops) set -- "$work/stoponly" ;;
        quiet) set -- "$BIN/tracetree" -o /dev/null -s /dev/null ;;
        esac
        measure "$@" sh -c 'for i in $(seq 3000); do /bin/true; done' >>"$work/stops.$how"
    done
done
bench loop20k "$BIG_RUNS" sh -c 'for i in $(seq 20000); do /bin/true; done'
# The hand-made run's page, made as tracetree makes one.
(cd tests/page && node bigrun.mjs "$work/made.json" "$work/made.expect.json" 20000) >/dev/null
build/support/pagegen "$work/made.json" "$work/made.html"

# The page in headless Chromium: first paint and a cursor step.
paint() {
    echo '{"checks": []}' >"$work/empty.json"
    (cd tests/page && node drive.mjs --page "$work/$1.html" --expect "$work/empty.json" --quick 1 \
        --report "$work/$1.report.json") >/dev/null 2>&1 || true
    node -e 'const r = require(process.argv[1]); console.log(r.firstPaintMs, r.stepMedianMs)' \
        "$work/$1.report.json" 2>/dev/null || echo "- -"
}

# ratio_row LABEL FILE: a table row of FILE's median time and its ratio to
# $bare.
ratio_row() {
    awk -v n="$1" -v t="$(awk '{ print $1 }' "$work/$2" | median)" -v b="$bare" \
        'BEGIN { printf "| %s | %.3f | %.2f |\n", n, t, (b > 0 ? t / b : 0) }'
}

section=$work/section.md
heading="## Big runs, the page drawn by what is in view"
{
    echo "$heading"
    echo
    echo "At $(git rev-parse --short HEAD), $(nproc) cores; median of $RUNS runs each ($BIG_RUNS of the"
    echo "20,000 loop), bare and traced taking turns. Traced: picture, story and page written into"
    echo "files; quiet: every output into /dev/null, so only the run's own part. Times: the wall of"
    echo "the command itself, to the microsecond. Memory: tracetree's peak resident set in one more"
    echo "traced run (/usr/bin/time). First paint: from the start of loading to the first frame with the run"
    echo "drawn; cursor step: a step to the next moment, up to the next frame (median of 12), both in"
    echo "headless Chromium through tests/page/drive.mjs. Picture: its size from the traced runs; its"
    echo "lanes (alike ones drawn as one counted once) and the milliseconds it takes to draw and write"
    echo "(median of $RUNS), from one more run's events."
    echo
    echo "| run | bare (s) | traced (s) | traced / bare | quiet (s) | quiet / bare | tracetree peak (MB) | page (KB) | story (lines) | first paint (ms) | cursor step (ms) | picture (KB) | picture lanes | picture (ms) |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for name in counter loop loop20k; do
        bare=$(awk '{ print $1 }' "$work/$name.bare" | median)
        traced=$(awk '{ print $1 }' "$work/$name.traced" | median)
        quiet=$(awk '{ print $1 }' "$work/$name.quiet" | median)
        mem=$(awk '{ print $1 / 1024 }' "$work/$name.peak" | median)
        read -r fp step < <(paint "$name")
        # Its model is built from the raw event list, which keeps every lock
        # pair: that the tracer summarises as it goes, so only the picture counts.
        read -r _ picture_ms _ lanes < <("$work/picture" "$work/$name.jsonl" \
            "$work/$name.again.svg" "$RUNS" 2>/dev/null || echo "- - - -")
        case $name in
        counter) label="counter, 4 x 250,000 pairs" ;;
        loop) label="3,000 x /bin/true from sh" ;;
        *) label="20,000 x /bin/true from sh" ;;
        esac
        awk -v n="$label" -v b="$bare" -v t="$traced" -v q="$quiet" -v m="$mem" \
            -v p="$(($(stat -c %s "$work/$name.html") / 1024))" -v s="$(wc -l <"$work/$name.txt")" \
            -v fp="$fp" -v st="$step" -v pk="$(($(stat -c %s "$work/$name.svg") / 1024))" \
            -v pl="$lanes" -v pm="$picture_ms" \
            'BEGIN { printf "| %s | %.3f | %.3f | %.1f | %.3f | %.1f | %.0f | %d | %d | %s | %s | %d | %s | %s |\n", n, b, t, (b > 0 ? t / b : 0), q, (b > 0 ? q / b : 0), m, p, s, fp, st, pk, pl, pm }'
    done
    read -r fp step < <(paint made)
    echo "| hand-made, 20,000 processes (bigrun.mjs), the page alone | - | - | - | - | - | - | $(($(stat -c %s "$work/made.html") / 1024)) | $(node -e 'console.log(require(process.argv[1]).story.length)' "$work/made.json") | $fp | $step | - | - | - |"
    echo
    echo "The counter's floors: what standing in for its lock and unlock costs with no tracer,"
    echo "each against the bare counter of the same turns (bench/programs/lockfloor.c; median of $RUNS)."
    echo
    echo "| in the counter's place | (s) | / bare |"
    echo "|---|---|---|"
    bare=$(awk '{ print $1 }' "$work/floor.bare" | median)
    ratio_row "a library that calls the real lock and unlock, nothing more" floor0
    ratio_row "the same, reading CLOCK_MONOTONIC once held and before the unlock" floor1
    ratio_row "the same, reading the time-stamp counter there (fenced after the lock)" floor2
    ratio_row "tracetree's library, no tracer (its records kept, then dropped)" floor.library
    ratio_row "bare" floor.bare
    echo
    echo "The 3,000 loop's floor: a tracer that stops the run where tracetree does and does nothing"
    echo "else (bench/programs/stoponly.cpp), against the bare loop and tracetree with every output"
    echo "into /dev/null, taking turns (median of $RUNS)."
    echo
    echo "| the loop | (s) | / bare |"
    echo "|---|---|---|"
    bare=$(awk '{ print $1 }' "$work/stops.bare" | median)
    ratio_row "bare" stops.bare
    ratio_row "under a tracer that only stops it where tracetree does" stops.stops
    ratio_row "under tracetree, every output into /dev/null" stops.quiet
    echo
} >"$section"
cat "$section"

# Into bench/results.md: the section replaced, or added at the end.
results=${RESULTS:-bench/results.md}
awk -v file="$section" -v heading="$heading" '
    BEGIN { while ((getline line < file) > 0) text = text line "\n" }
    /^## / { if (skip) skip = 0; if ($0 == heading) { printf "%s", text; skip = 1; done = 1; next } }
    !skip { print }
    END { if (!done) printf "\n%s", text }
' "$results" >"$work/results.md"
cp "$work/results.md" "$results"
