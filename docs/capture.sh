#!/bin/sh
# Captures the real runs that the family pages show, with their timeline
# pictures, and builds the pages from docs/src. Run it again to refresh them:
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
need $PROGRAM_PACKAGES
cmake --preset programs >/dev/null
cmake --build --preset programs >/dev/null
BIN=$PWD/build-programs/bin
DOCS=$PWD/docs
mkdir -p "$DOCS/runs" "$DOCS/img"

# capture NAME PROGRAM [ARG...]: terminal transcript, summary, picture.
capture() {
    name=$1
    shift
    echo "capturing $name: $*" >&2
    # Through a shell, as a user starts it: the program's parent is that
    # shell, its orphans' the adopter, two processes told apart.
    (cd "$BIN" && script -q -e -c "./tracetree -r -o '$DOCS/img/$name.svg' -s '$DOCS/runs/$name.summary.txt' sh -c '$*; true' </dev/null" /dev/null) |
        tr -d '\r' >"$DOCS/runs/$name.txt" || true
    sleep 1 # orphans of the run may still be on their way out
}

capture forktree-zombie ./forktree-zombie 0 0
capture forktree-fanout ./forktree-fanout 3 2
capture forktree-daemon ./forktree-daemon 3 0
capture pidpipe-relay ./pidpipe-relay
capture lockpair-ordered ./lockpair-ordered
capture forkhello ./forkhello

# The relay's report line with output to a file instead of the terminal.
(cd "$BIN" && script -q -e -c "./pidpipe-relay >'$DOCS/runs/pidpipe-relay.file.txt'" /dev/null) >/dev/null || true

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
