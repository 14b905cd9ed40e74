// The run's data and the questions the page asks of it at a time t: which
// tasks were there, in which state, holding which mutexes; which lines had
// reached the terminal; which story lines had happened. Everything that a
// cursor move needs is sorted once here, so that a move costs a binary
// search per lane drawn rather than a pass over the whole run, and the
// tasks there at a moment are found through an index of their lives
// rather than by asking every task.

/* exported HOLD_KINDS, readRun, expandRun, indexRun, countUpTo, firstAtOrAfter, aliveAt, stateAt, parentAt, timeText, argText, endingText, EPS */

// Times are seconds; two events closer than half a microsecond are one moment.
const EPS = 0.5e-6;

// Stretch kinds that say what a task is doing (the rest, "hold", says what it
// holds while doing it).
const STATE_KINDS = ["zombie", "lock_wait", "read", "wait", "join", "command", "sleep", "cond_wait", "sem_wait", "barrier_wait", "lock_run", "rounds", "sigwait"];

// Stretch kinds that say what a task holds: a mutex (or a writer's rwlock), a reader's share.
const HOLD_KINDS = ["hold", "read_hold"];

function readRun(doc) {
    const text = doc.getElementById("run-data").textContent;
    return expandRun(JSON.parse(text));
}

// The page's data back into the model's own shape (tracetree writes it
// compact, page.cpp says how): every lane, stretch, mark, arrow, line and
// story line an object with its fields by name, times in seconds, texts
// and args looked up in their tables. Objects of one set of args are
// shared: nothing here changes them.
function expandRun(data) {
    const S = data.strings;
    const A = data.args;
    const sec = (ns) => (ns === null ? null : ns / 1e9);
    const m = data.model;
    const lanes = m.lanes.map((v) => {
        const lane = {
            tid: v[0], pid: v[1], thread: v[2] === 1, creator: v[3], how: S[v[4]], name: S[v[5]],
            names: v[6].map((i) => S[i]), depth: v[7], born: sec(v[8]), ended: sec(v[9]), reaped: sec(v[10]),
            end: S[v[11]], exit_status: v[12], signal: S[v[13]], cancelled: v[14] === 1, parent: v[15],
            adopter: v[16], adopter_name: S[v[17]], adopted: sec(v[18]), collector: v[19], collector_name: S[v[20]],
            stretches: [], marks: [],
        };
        const st = v[21];
        for (let i = 0; i < st.length; i += 6) {
            lane.stretches.push({ kind: S[st[i]], label: S[st[i + 1]], from: sec(st[i + 2]), to: sec(st[i + 3]), open: st[i + 4] === 1, args: A[st[i + 5]] });
        }
        const mk = v[22];
        for (let i = 0; i < mk.length; i += 4) {
            lane.marks.push({ kind: S[mk[i]], label: S[mk[i + 1]], t: sec(mk[i + 2]), args: A[mk[i + 3]] });
        }
        if (v.length > 23) {
            lane.unseen = S[v[23]];
            lane.unseen_at = sec(v[24]);
        }
        return lane;
    });
    const arrows = [];
    for (let i = 0, a = m.arrows; i < a.length; i += 7) {
        arrows.push({ kind: S[a[i]], label: S[a[i + 1]], from: a[i + 2], from_t: sec(a[i + 3]), to: a[i + 4], to_t: sec(a[i + 5]), args: A[a[i + 6]] });
    }
    const lines = [];
    for (let i = 0, l = m.lines; i < l.length; i += 7) {
        lines.push({ t: sec(l[i]), writer: l[i + 1], via: S[l[i + 2]], writer_pid: l[i + 3], writer_name: S[l[i + 4]], fd: l[i + 5], text: l[i + 6] });
    }
    const story = [];
    for (let i = 0, s = data.story; i < s.length; i += 3) {
        story.push({ t: sec(s[i]), tid: s[i + 1], text: s[i + 2] });
    }
    const model = {
        title: m.title, t_end: sec(m.t_end), root: m.root, adopter: m.adopter, adopter_name: m.adopter_name, status: m.status,
        lanes, arrows, pipes: m.pipes, lines, deadlocks: m.deadlocks, inversions: m.inversions, left_held: m.left_held,
    };
    if (m.output_to !== undefined) {
        model.output_to = m.output_to;
    }
    return { model, story };
}

// How many of the sorted numbers are <= t (with the moment's tolerance).
function countUpTo(sorted, t) {
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (sorted[mid] <= t + EPS) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The first of the sorted numbers that is >= t, by its index (the
// length when there is none).
function firstAtOrAfter(sorted, t) {
    let lo = 0;
    let hi = sorted.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (sorted[mid] < t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The moment a task stops being listed: a thread when it ends, a process
// when its zombie is collected (or at its end when it never was a zombie).
function goneAt(lane) {
    if (lane.thread) {
        return lane.ended >= 0 ? lane.ended : Infinity;
    }
    if (lane.reaped >= 0) {
        return lane.reaped;
    }
    if (lane.ended < 0) {
        return Infinity;
    }
    const zombie = lane.stretches.find((s) => s.kind === "zombie");
    if (zombie) {
        return zombie.open ? Infinity : zombie.to;
    }
    return lane.ended;
}

function indexLane(lane, row) {
    const states = lane.stretches
        .filter((s) => STATE_KINDS.includes(s.kind))
        .sort((a, b) => a.from - b.from);
    return {
        lane,
        row,
        gone: goneAt(lane),
        states,
        stateFrom: states.map((s) => s.from),
        holds: lane.stretches.filter((s) => HOLD_KINDS.includes(s.kind)),
        marks: lane.marks.slice().sort((a, b) => a.t - b.t),
        // In the tree of lanes: the lane it hangs under (-1 for a root),
        // and the end of its subtree, which the lanes' tree order keeps
        // in one piece from the lane itself to just before `end`.
        parent: -1,
        end: row + 1,
    };
}

// Lanes in tree order say their place by their depth alone: a lane's
// parent is the nearest lane above it one level up. A lane deeper than
// one below the lane above it (no such run is made, but a hand-made one
// may say so) hangs under that lane.
function linkTree(lanes) {
    const open = [];
    for (const l of lanes) {
        const depth = Math.min(Math.max(0, l.lane.depth), open.length);
        while (open.length > depth) {
            open.pop().end = l.row;
        }
        l.parent = depth > 0 ? open[depth - 1].row : -1;
        open.push(l);
    }
    for (const l of open) {
        l.end = lanes.length;
    }
}

// The tasks' lives (from birth to gone) sorted by birth, in blocks that
// know the latest end of any life in them: the tasks there at t are in the
// blocks born by t whose latest end is after t, and a run of 20,000
// short lives one after another asks a few hundred blocks, not every task.
const ALIVE_BLOCK = 64;

function makeLives(lanes) {
    const n = lanes.length;
    const order = new Int32Array(n);
    for (let i = 0; i < n; i += 1) {
        order[i] = i;
    }
    order.sort((a, b) => lanes[a].lane.born - lanes[b].lane.born || a - b);
    const born = new Float64Array(n);
    const gone = new Float64Array(n);
    for (let i = 0; i < n; i += 1) {
        born[i] = lanes[order[i]].lane.born;
        gone[i] = lanes[order[i]].gone;
    }
    const blockEnd = new Float64Array(Math.ceil(n / ALIVE_BLOCK));
    blockEnd.fill(-Infinity);
    for (let i = 0; i < n; i += 1) {
        const b = Math.floor(i / ALIVE_BLOCK);
        blockEnd[b] = Math.max(blockEnd[b], gone[i]);
    }
    // The most there at once, from a sweep of births and ends.
    const steps = [];
    for (let i = 0; i < n; i += 1) {
        steps.push([born[i], 1], [gone[i], -1]);
    }
    steps.sort((a, b) => a[0] - b[0] || a[1] - b[1]);
    let now = 0;
    let most = 0;
    for (const [, d] of steps) {
        now += d;
        most = Math.max(most, now);
    }
    return { order, born, gone, blockEnd, most };
}

// The lanes of the tasks there at t (the ones stateAt does not answer
// null for), in lane order.
function aliveAt(index, t) {
    const { order, born, gone, blockEnd } = index.lives;
    const upTo = countUpTo(born, t);
    const found = [];
    for (let b = 0; b * ALIVE_BLOCK < upTo; b += 1) {
        if (blockEnd[b] <= t + EPS) {
            continue;
        }
        const last = Math.min(upTo, (b + 1) * ALIVE_BLOCK);
        for (let i = b * ALIVE_BLOCK; i < last; i += 1) {
            if (gone[i] > t + EPS) {
                found.push(order[i]);
            }
        }
    }
    return Int32Array.from(found).sort();
}

// Everything the page draws and asks, sorted once.
function indexRun(run) {
    const model = run.model;
    const lanes = model.lanes.map((lane, row) => indexLane(lane, row));
    linkTree(lanes);
    const byTid = new Map(lanes.map((l) => [l.lane.tid, l]));
    const lines = model.lines.slice().sort((a, b) => a.t - b.t);
    const story = (run.story || []).slice().sort((a, b) => a.t - b.t);

    // Every kind the run shows, for the legend.
    const kinds = { marks: new Set(), stretches: new Set(), arrows: new Set(model.arrows.map((a) => a.kind)) };
    const moments = [0, model.t_end];
    for (const l of lanes) {
        const lane = l.lane;
        moments.push(lane.born);
        for (const t of [lane.ended, lane.reaped, lane.adopted]) {
            if (t >= 0) {
                moments.push(t);
            }
        }
        for (const s of lane.stretches) {
            moments.push(s.from, s.to);
            kinds.stretches.add(s.kind);
        }
        for (const m of lane.marks) {
            moments.push(m.t);
            kinds.marks.add(m.kind);
        }
    }
    for (const a of model.arrows) {
        moments.push(a.from_t, a.to_t);
    }
    for (const line of lines) {
        moments.push(line.t);
    }
    for (const s of story) {
        moments.push(s.t);
    }
    const sorted = Float64Array.from(moments).sort();
    const times = [];
    for (const t of sorted) {
        if (t >= 0 && t <= model.t_end + EPS && (times.length === 0 || t - times[times.length - 1] > EPS)) {
            times.push(t);
        }
    }
    return {
        model,
        lanes,
        byTid,
        lives: makeLives(lanes),
        kinds,
        lines,
        lineTimes: lines.map((l) => l.t),
        story,
        storyTimes: story.map((s) => s.t),
        times,
        tEnd: Math.max(model.t_end, 1e-6),
    };
}

// What the task was doing at t, or null when it was not there. The answer's
// `key` is one of "running" and the state kinds; `text` says it in words.
function stateAt(l, t) {
    const lane = l.lane;
    if (t + EPS < lane.born || t + EPS >= l.gone) {
        return null;
    }
    let state = null;
    // States of one task follow one another; the last that began by t is the
    // only candidate, except that a zombie stretch wins over everything.
    const i = countUpTo(l.stateFrom, t) - 1;
    for (let j = i; j >= 0 && j >= i - 1; j -= 1) {
        const s = l.states[j];
        if (t < s.to - EPS || (s.open && t <= s.to + EPS)) {
            if (!state || s.kind === "zombie") {
                state = s;
            }
        }
    }
    if (!state && lane.ended >= 0 && t + EPS >= lane.ended) {
        state = { kind: "zombie", label: "", args: {} };
    }
    const held = l.holds
        .filter((h) => h.from <= t + EPS && (t < h.to - EPS || (h.open && t <= h.to + EPS)))
        .map((h) => (h.kind === "read_hold" ? `${h.label} (read)` : h.label));
    return { key: state ? state.kind : "running", text: stateText(state), held };
}

function stateText(s) {
    if (!s) {
        return "running";
    }
    const args = s.args || {};
    switch (s.kind) {
        case "sleep":
            return "sleeping";
        case "sigwait":
            return `waiting for a signal in ${args.call || "pause"}()`;
        case "wait":
            return `waiting in ${args.call || "wait"}()`;
        case "read":
            if (args.target && args.target.kind === "tty") {
                return "reading the terminal";
            }
            return args.pipe ? `reading pipe ${args.pipe}` : "reading a pipe";
        case "lock_wait":
            return args.rwlock ? `waiting for rwlock ${s.label} (${args.mode === "read" ? "to read" : "to write"})` : `waiting for mutex ${s.label}`;
        case "cond_wait":
            return `waiting for condition ${s.label} (${args.mutex || "its mutex"} given up)`;
        case "sem_wait":
            return `waiting for semaphore ${s.label}`;
        case "barrier_wait":
            return `waiting at barrier ${s.label}`;
        case "join":
            return `joining ${s.label}`;
        case "lock_run":
            return `locking and unlocking ${s.label} over and over (${args.pairs} pairs, told as one)`;
        case "rounds":
            return `going round the same calls over and over (${args.rounds} rounds of ${s.label}, told as one)`;
        case "command":
            return `running a ${s.label || "command"} (system)`;
        case "zombie":
            return "zombie";
        default:
            // A kind of wait this page has no words for: a wait all the same.
            return s.label ? `waiting for ${s.label}` : "waiting";
    }
}

// How a call that never returned ended, as the story says it: still
// blocked when the run ended, or ended with its task (killed in it).
function endingText(s, to) {
    const ending = (s.args && s.args.ending) || (s.open && to === s.to ? "run" : "");
    if (ending === "run") {
        return s.kind === "sleep" ? " (still at it when the run ended)" : " (still waiting when the run ended)";
    }
    return ending === "process" ? (s.kind === "sleep" ? " (cut short by its end)" : " (never returned: ended with the process)") : "";
}

// Its parent at t: the one that made it until an adopter took it over.
function parentAt(l, t) {
    const lane = l.lane;
    if (lane.adopter && lane.adopted >= 0 && t + EPS >= lane.adopted) {
        return { pid: lane.adopter, name: lane.adopter_name };
    }
    return { pid: lane.parent, name: "" };
}

// A time for people: seconds with microseconds.
function timeText(t) {
    return `${t.toFixed(6)} s`;
}

// One argument of a mark or an arrow, readable: bytes given as hex become
// their text with the unprintable ones escaped.
function argText(key, value) {
    if (key === "data" && typeof value === "string" && /^[0-9a-f]*$/.test(value)) {
        let out = "";
        for (let i = 0; i + 1 < value.length; i += 2) {
            const c = parseInt(value.substr(i, 2), 16);
            if (c === 10) {
                out += "\\n";
            } else if (c === 9) {
                out += "\\t";
            } else if (c === 92) {
                out += "\\\\";
            } else if (c >= 32 && c < 127) {
                out += String.fromCharCode(c);
            } else {
                out += `\\x${value.substr(i, 2)}`;
            }
        }
        return `"${out}" (${value.length / 2} bytes)`;
    }
    if (typeof value === "object") {
        return JSON.stringify(value);
    }
    return String(value);
}
