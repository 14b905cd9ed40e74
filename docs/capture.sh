#!/bin/sh
# Captures a real run of every program with its timeline picture, its
# story and its replay page (and a screenshot of that), and builds the
# family pages from docs/src. Run it again to refresh them:
#
#   docs/capture.sh
#
# Each run happens on a terminal of its own (script), under tracetree, from
# the program folder, so listings show what a user at a terminal sees.
# tracetree -r adopts the runs' orphans and collects each the moment it
# ends, as a desktop session's manager does: process 1 of some machines
# (containers in particular) collects late, and its zombies would clutter
# the listings with processes that an ordinary machine shows gone.
set -eu
cd "$(dirname "$0")/.."
. tools/packages.sh
need $PROGRAM_PACKAGES chromium nodejs
cmake --preset programs >/dev/null
cmake --build --preset programs >/dev/null
BIN=$PWD/build-programs/bin
DOCS=$PWD/docs
mkdir -p "$DOCS/runs" "$DOCS/img" "$DOCS/pages"

# capture NAME PROGRAM [ARG...]: terminal transcript, picture, story and
# replay page.
capture() {
    name=$1
    shift
    echo "capturing $name: $*" >&2
    # Through a shell, as a user starts it: the program's parent is that
    # shell, its orphans' the adopter, two processes told apart.
    (cd "$BIN" && script -q -e -c "./tracetree -r -o '$DOCS/img/$name.svg' -s '$DOCS/runs/$name.story.txt' -H '$DOCS/pages/$name.html' sh -c '$*; true' </dev/null" /dev/null) |
        tr -d '\r' >"$DOCS/runs/$name.txt" || true
    sleep 1 # orphans of the run may still be on their way out
}

# The tree programs' listings show every process whose name holds the
# filter word, so those with one word run one after another; the rest run
# beside them, each on a terminal of its own.
(
    capture forktree-zombie ./forktree-zombie 0 0
    capture forktree-args ./forktree-args 0 0
    capture forktree-pidtable ./forktree-pidtable 3 1
    capture forktree-indexed ./forktree-indexed 3 2
    capture forktree-fanout ./forktree-fanout 3 2
    capture forktree-countdown ./forktree-countdown 3 7
    capture forktree-daemon ./forktree-daemon 3 0
    capture forktree-late ./forktree-late 1 0
    capture forktree-doubling ./forktree-doubling 0 0
) &
capture forkstorm ./forkstorm 0 0 &
for p in pidpipe-relay pidpipe-checked pidpipe-double pidpipe-text; do
    capture $p ./$p &
done
# Four bytes for pidpipe-stdin's report: "ABCD" reads as 1145258561.
capture pidpipe-stdin "printf ABCD | ./pidpipe-stdin" &
for p in lockpair-backoff lockpair-trace lockpair-swap lockpair-ordered; do
    capture $p ./$p &
done
capture forkhello ./forkhello &
wait

# The relay's report line with output to a file instead of the terminal.
(cd "$BIN" && script -q -e -c "./pidpipe-relay >'$DOCS/runs/pidpipe-relay.file.txt'" /dev/null) >/dev/null || true

# Screenshots of the pages, by the browser checks' own code, each at a
# moment that shows its program's point: a time, or line:N (when the N-th
# line reached the terminal).
page_tooling
shot() {
    node tests/page/drive.mjs --quick 1 --page "$DOCS/pages/$1.html" --shot "$DOCS/img/$1.page.png" \
        --shot-at "$2" ${3:+--shot-view "$3"} >/dev/null
    echo "shot $1 at $2" >&2
}
# Four browsers at a time.
n=0
while read -r name at view; do
    shot "$name" "$at" "$view" &
    n=$((n + 1))
    [ $((n % 4)) -ne 0 ] || wait
done <<'EOF'
forktree-zombie 2
forktree-args line:-1
forktree-pidtable 2.5
forktree-indexed 2.5
forktree-fanout 2.5
forktree-countdown 6
forktree-daemon 2
forktree-late 2.5
forkstorm 1.5
forktree-doubling 4
pidpipe-relay line:-6
pidpipe-checked line:-1
pidpipe-stdin line:-1
pidpipe-double line:-1
pidpipe-text line:-1
lockpair-backoff 5.5
lockpair-trace 5.5
lockpair-swap 5.5
lockpair-ordered 5.5
forkhello line:-1
EOF
wait

# Pages: every line "@run NAME@" becomes that run's transcript, "@summary
# NAME@" its tracetree summary, "@file NAME@" the file output.
for src in "$DOCS"/src/*.md; do
    page=$DOCS/$(basename "$src")
    awk -v runs="$DOCS/runs" '
        /^@(run|summary|file) [A-Za-z0-9.-]+@$/ {
            kind = substr($1, 2); name = $2; sub(/@$/, "", name)
            file = runs "/" name (kind == "summary" ? ".summary.txt" : kind == "file" ? ".file.txt" : ".txt")
            print "```"
            while ((getline line < file) > 0) print line
            close(file)
            print "```"
            next
        }
        { print }' "$src" >"$page"
    echo "wrote $page" >&2
done
