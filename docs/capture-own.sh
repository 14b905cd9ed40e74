#!/bin/sh
# Captures the runs of docs/own.md: four classic course programs of the
# test corpus (tests/corpus) and a shell pipeline, each traced with its
# picture, story and replay page, and a screenshot of the page.
#
#   docs/capture-own.sh
#
# The deadlock is ended as a user ends it, by SIGINT after a second: tracetree
# ends the program and still writes what it saw.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $TEST_PACKAGES
page_tooling
cmake --preset default >/dev/null
cmake --build --preset default --target tracetree tracetree-probe sync-prodcons sync-boundedbuf \
    corpus-deadlock >/dev/null
BIN=$PWD/build/bin
CORPUS=$PWD/build/support/corpus
DOCS=$PWD/docs
mkdir -p "$DOCS/runs" "$DOCS/img" "$DOCS/pages"

# own NAME SHOT_AT COMMAND: the run traced into docs/ on a terminal of its
# own (script), from the corpus programs' folder as a user at a shell runs
# them, its page shot at SHOT_AT;
# COMMAND is a shell command line, and tracetree runs under $WRAP if set.
own() {
    name=$1 at=$2 command=$3
    echo "capturing $name: $command" >&2
    script -qec "cd $CORPUS && ${WRAP:-} $BIN/tracetree -o $DOCS/img/own-$name.svg \
        -s $DOCS/runs/own-$name.story.txt -H $DOCS/pages/own-$name.html $command" \
        /dev/null >"$DOCS/runs/own-$name.out.txt" </dev/null || true
    echo '{"checks": []}' >"$DOCS/runs/own-$name.expect.json"
    (cd tests/page && node drive.mjs --page "$DOCS/pages/own-$name.html" \
        --expect "$DOCS/runs/own-$name.expect.json" --quick 1 --shot-at "$at" \
        --shot "$DOCS/img/own-$name.page.png") >/dev/null
    rm -f "$DOCS/runs/own-$name.expect.json"
}

own prodcons "line:-1" "./sync-prodcons"
own boundedbuf "line:-1" "./sync-boundedbuf"
# Ctrl-C after a second: SIGINT to tracetree and the program, as the
# terminal sends it to the foreground job.
WRAP="timeout -s INT 1" own deadlock 0.5 "./corpus-deadlock"
own pipeline "line:-1" "sh -c 'seq 1 20000 | sort -rn | head -3'"
