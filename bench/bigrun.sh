#!/bin/bash
# What big runs cost: the classic counter (four threads, 250,000
# lock/unlock pairs each) and a shell loop of 3,000 /bin/true, each bare and
# under tracetree side by side in one run of this script, with tracetree's
# peak memory, the size of its outputs, how its page opens in headless
# Chromium, and what its picture costs to draw (bench/programs/picture.cpp,
# on the events of one more traced run: the picture alone).
#
#   bench/bigrun.sh [RUNS]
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

cmake --preset default >/dev/null
cmake --build --preset default -j 8 --target tracetree tracetree-probe >/dev/null
BIN=$PWD/build/bin
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O1 -g -pthread bench/programs/counter.c -o "$work/counter"
# Against the model library that tracetree was just linked with.
g++ -std=c++20 -O2 -Itrace bench/programs/picture.cpp build/trace/libtracemodel.a -o "$work/picture"

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One run: its wall seconds and peak memory (KB) of the command itself.
measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
    cat "$work/time"
}

# name | command: bare and traced take turns, run after run.
bench() {
    local name=$1
    shift
    for r in $(seq "$RUNS"); do
        measure "$@" >>"$work/$name.bare"
        measure "$BIN/tracetree" -o "$work/$name.svg" -s "$work/$name.txt" -H "$work/$name.html" \
            "$@" >>"$work/$name.traced"
        # The run's own part: no output is made whose file is the null device.
        measure "$BIN/tracetree" -o /dev/null -s /dev/null "$@" >>"$work/$name.quiet"
    done
    # The events of one more run, for the picture's own cost.
    "$BIN/tracetree" -e "$work/$name.jsonl" -o /dev/null -s /dev/null "$@" >/dev/null 2>&1 || true
}

bench counter "$work/counter" 250000
bench loop sh -c 'for i in $(seq 3000); do /bin/true; done'

# The page in headless Chromium: first paint and a cursor step.
paint() {
    echo '{"checks": []}' >"$work/empty.json"
    (cd tests/page && node drive.mjs --page "$work/$1.html" --expect "$work/empty.json" --quick 1 \
        --report "$work/$1.report.json") >/dev/null 2>&1 || true
    node -e 'const r = require(process.argv[1]); console.log(r.firstPaintMs, r.stepMedianMs)' \
        "$work/$1.report.json" 2>/dev/null || echo "- -"
}

section=$work/section.md
{
    echo "## Big runs"
    echo
    echo "At $(git rev-parse --short HEAD), $(nproc) cores; median of $RUNS runs each, bare and traced"
    echo "taking turns. Traced: picture, story and page written into files; quiet: every output"
    echo "into /dev/null, so only the run's own part. Memory: tracetree's peak resident set."
    echo "Picture: its size from the traced runs; its lanes (alike ones drawn as one counted once)"
    echo "and the milliseconds it takes to draw and write (median of $RUNS), from one more run's events."
    echo
    echo "| run | bare (s) | traced (s) | traced / bare | quiet (s) | quiet / bare | tracetree peak (MB) | page (KB) | story (lines) | first paint (ms) | cursor step (ms) | picture (KB) | picture lanes | picture (ms) |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for name in counter loop; do
        bare=$(awk '{ print $1 }' "$work/$name.bare" | median)
        traced=$(awk '{ print $1 }' "$work/$name.traced" | median)
        quiet=$(awk '{ print $1 }' "$work/$name.quiet" | median)
        mem=$(awk '{ print $2 / 1024 }' "$work/$name.traced" | median)
        read -r fp step < <(paint "$name")
        # Its model is built from the raw event list, which keeps every lock
        # pair: that the tracer summarises as it goes, so only the picture counts.
        read -r _ picture_ms _ lanes < <("$work/picture" "$work/$name.jsonl" \
            "$work/$name.again.svg" "$RUNS" 2>/dev/null || echo "- - - -")
        label=$([ "$name" = counter ] && echo "counter, 4 x 250,000 pairs" || echo "3,000 x /bin/true from sh")
        awk -v n="$label" -v b="$bare" -v t="$traced" -v q="$quiet" -v m="$mem" \
            -v p="$(($(stat -c %s "$work/$name.html") / 1024))" -v s="$(wc -l <"$work/$name.txt")" \
            -v fp="$fp" -v st="$step" -v pk="$(($(stat -c %s "$work/$name.svg") / 1024))" \
            -v pl="$lanes" -v pm="$picture_ms" \
            'BEGIN { printf "| %s | %.3f | %.3f | %.1f | %.3f | %.1f | %.0f | %d | %d | %s | %s | %d | %s | %s |\n", n, b, t, (b > 0 ? t / b : 0), q, (b > 0 ? q / b : 0), m, p, s, fp, st, pk, pl, pm }'
    done
    echo
} >"$section"
cat "$section"

# Into bench/results.md: the section replaced, or added at the end.
results=${RESULTS:-bench/results.md}
awk -v file="$section" '
    BEGIN { while ((getline line < file) > 0) text = text line "\n" }
    /^## / { if (skip) skip = 0; if ($0 == "## Big runs") { printf "%s", text; skip = 1; done = 1; next } }
    !skip { print }
    END { if (!done) printf "\n%s", text }
' "$results" >"$work/results.md"
cp "$work/results.md" "$results"
