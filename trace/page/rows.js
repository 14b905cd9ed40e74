// The timeline's rows: one per lane, in the lanes' tree order, except
// where a subtree is folded into one row. A lane's children can be folded
// all together (a click on its label), and a large group of same-named
// siblings starts folded, so that a shell loop's 2,998 runs of true are
// one row that reads "2,998 children: true" until it is opened. A folded
// row draws what all of its lanes do on one line.
//
// Each row has a track: its stretches sorted by start, with the latest
// end of any up to each (so that the ones reaching into a stretch of time
// are found by a binary search), its marks sorted by time and its
// lifelines. The timeline asks a track only for the time it draws.

/* global EPS */
/* exported makeRows, FOLD_MIN, countText */

// A sibling group of more than this many tasks of one name starts folded.
const FOLD_MIN = 50;

// 2998 as "2,998" (toLocaleString costs a first call of 20 ms).
function countText(n) {
    return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

function namesText(names) {
    const shown = names.slice(0, 3).join(", ");
    return names.length > 3 ? `${shown} and ${countText(names.length - 3)} more` : shown;
}

function makeRows(index) {
    const lanes = index.lanes;
    const n = lanes.length;

    // Same-named siblings, processes apart from threads, make a group; a
    // large one can be folded on its own.
    const groupOf = new Array(n).fill(null);
    const byKey = new Map();
    for (const l of lanes) {
        const key = `${l.parent}\u0000${l.lane.thread ? "t" : "p"}\u0000${l.lane.name}`;
        let g = byKey.get(key);
        if (!g) {
            g = { parent: l.parent, thread: l.lane.thread, name: l.lane.name, members: [], folded: true, row: null };
            byKey.set(key, g);
        }
        g.members.push(l.row);
    }
    for (const g of byKey.values()) {
        if (g.members.length > FOLD_MIN) {
            for (const m of g.members) {
                groupOf[m] = g;
            }
        }
    }
    // Lanes whose children are all folded into one row.
    const collapsed = new Uint8Array(n);
    const allRows = new Map();

    const hasChildren = (i) => lanes[i].end > i + 1;

    // The lanes of the subtrees of these lanes (sorted, none inside another).
    function subtrees(tops) {
        const out = [];
        for (const top of tops) {
            for (let i = top; i < lanes[top].end; i += 1) {
                out.push(i);
            }
        }
        return Int32Array.from(out);
    }

    function foldLabel(kids, all) {
        const threads = kids.filter((i) => lanes[i].lane.thread).length;
        const procs = kids.length - threads;
        const parts = [];
        if (procs) {
            parts.push(`${countText(procs)} ${procs === 1 ? "child" : "children"}`);
        }
        if (threads) {
            parts.push(`${countText(threads)} thread${threads === 1 ? "" : "s"}`);
        }
        const names = [...new Set(kids.map((i) => lanes[i].lane.name))];
        const below = all - kids.length;
        return `${parts.join(" and ")}: ${namesText(names)}${below ? ` (and ${countText(below)} under them)` : ""}`;
    }

    function groupRow(g) {
        if (!g.row) {
            const all = subtrees(g.members);
            g.row = { fold: "group", group: g, lanes: all, first: g.members[0], depth: lanes[g.members[0]].lane.depth, label: foldLabel(g.members, all.length) };
        }
        return g.row;
    }

    function allRow(p) {
        if (!allRows.has(p)) {
            const kids = [];
            for (let i = p + 1; i < lanes[p].end; i = lanes[i].end) {
                kids.push(i);
            }
            const all = subtrees(kids);
            allRows.set(p, { fold: "all", parentLane: p, lanes: all, first: p + 1, depth: lanes[p + 1].lane.depth, label: foldLabel(kids, all.length) });
        }
        return allRows.get(p);
    }

    const laneRows = lanes.map((l) => ({ fold: null, lane: l.row, depth: l.lane.depth }));
    const self = { rows: [], rowOf: new Int32Array(n) };

    // The rows from the lanes and what is folded, in tree order; a folded
    // group sits where its first lane would.
    function build() {
        const rows = [];
        const rowOf = self.rowOf;
        const placed = new Set();
        const place = (row) => {
            for (const i of row.lanes) {
                rowOf[i] = rows.length;
            }
            rows.push(row);
        };
        for (let i = 0; i < n;) {
            const g = groupOf[i];
            if (g && g.folded) {
                if (!placed.has(g)) {
                    placed.add(g);
                    place(groupRow(g));
                }
                i = lanes[i].end;
                continue;
            }
            rowOf[i] = rows.length;
            rows.push(laneRows[i]);
            if (collapsed[i] && hasChildren(i)) {
                place(allRow(i));
                i = lanes[i].end;
                continue;
            }
            i += 1;
        }
        self.rows = rows;
    }

    // A lane's label: folds its children into one row, or opens them.
    // Folding them all puts the large groups under it back as they
    // started, so that opening the row again shows those groups folded.
    function toggleLane(i) {
        if (!hasChildren(i)) {
            return false;
        }
        if (collapsed[i]) {
            collapsed[i] = 0;
        } else {
            collapsed[i] = 1;
            for (let c = i + 1; c < lanes[i].end; c += 1) {
                if (groupOf[c]) {
                    groupOf[c].folded = true;
                }
            }
        }
        build();
        return true;
    }

    // A folded row's label: opens it.
    function open(row) {
        if (row.fold === "group") {
            row.group.folded = false;
        } else if (row.fold === "all") {
            collapsed[row.parentLane] = 0;
        } else {
            return false;
        }
        build();
        return true;
    }

    // Opens whatever hides the lane: its own group, and every fold above.
    function reveal(i) {
        let changed = false;
        for (let a = i; a >= 0; a = lanes[a].parent) {
            if (groupOf[a] && groupOf[a].folded) {
                groupOf[a].folded = false;
                changed = true;
            }
            if (a !== i && collapsed[a]) {
                collapsed[a] = 0;
                changed = true;
            }
        }
        if (changed) {
            build();
        }
        return changed;
    }

    // The row's lanes' stretches, marks and lives, sorted for the time
    // range to be drawn; made on the row's first drawing.
    function trackOf(row) {
        if (row.track) {
            return row.track;
        }
        const members = row.fold ? row.lanes : [row.lane];
        const stretches = [];
        const marks = [];
        const lives = [[], []];
        for (const i of members) {
            const l = lanes[i];
            const ended = l.lane.ended;
            for (const s of l.lane.stretches) {
                // Nothing but its zombie stretch outlasts a task: a call
                // that its end interrupted (a sleep cut short by SIGTERM)
                // stops there too.
                const to = s.kind !== "zombie" && ended >= 0 ? Math.min(s.to, ended) : s.to;
                stretches.push({ s, l, to });
            }
            l.marks.forEach((m, k) => marks.push({ m, l, k }));
            lives[l.lane.thread ? 1 : 0].push([l.lane.born, ended >= 0 ? ended : index.tEnd]);
        }
        stretches.sort((a, b) => a.s.from - b.s.from);
        marks.sort((a, b) => a.m.t - b.m.t);
        const from = Float64Array.from(stretches, (it) => it.s.from);
        const reach = new Float64Array(stretches.length);
        let most = -Infinity;
        stretches.forEach((it, k) => {
            most = Math.max(most, it.to);
            reach[k] = most;
        });
        // Lifelines of one kind that overlap are drawn as one.
        const merged = lives.map((list) => {
            list.sort((a, b) => a[0] - b[0]);
            const out = [];
            for (const [a, b] of list) {
                const last = out[out.length - 1];
                if (last && a <= last[1] + EPS) {
                    last[1] = Math.max(last[1], b);
                } else {
                    out.push([a, b]);
                }
            }
            return out;
        });
        row.track = {
            stretches,
            from,
            reach,
            marks,
            markT: Float64Array.from(marks, (it) => it.m.t),
            lives: merged[0],
            threadLives: merged[1],
        };
        return row.track;
    }

    build();
    return Object.assign(self, {
        hasChildren,
        isCollapsed: (i) => collapsed[i] === 1,
        toggleLane,
        open,
        reveal,
        trackOf,
    });
}
