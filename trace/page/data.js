// The run's data and the questions the page asks of it at a time t: which
// tasks were there, in which state, holding which mutexes; which lines had
// reached the terminal; which story lines had happened. Everything that a
// cursor move needs is sorted once here, so that a move costs a binary
// search per lane rather than a pass over the whole run.

/* exported HOLD_KINDS, readRun, indexRun, countUpTo, stateAt, parentAt, timeText, argText, endingText, EPS */

// Times are seconds; two events closer than half a microsecond are one moment.
const EPS = 0.5e-6;

// Stretch kinds that say what a task is doing (the rest, "hold", says what it
// holds while doing it).
const STATE_KINDS = ["zombie", "lock_wait", "read", "wait", "join", "command", "sleep", "cond_wait", "sem_wait", "barrier_wait", "lock_run", "rounds", "sigwait"];

// Stretch kinds that say what a task holds: a mutex (or a writer's rwlock), a reader's share.
const HOLD_KINDS = ["hold", "read_hold"];

function readRun(doc) {
    const text = doc.getElementById("run-data").textContent;
    return JSON.parse(text);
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
    };
}

// Everything the page draws and asks, sorted once.
function indexRun(run) {
    const model = run.model;
    const lanes = model.lanes.map((lane, row) => indexLane(lane, row));
    const byTid = new Map(lanes.map((l) => [l.lane.tid, l]));
    const lines = model.lines.slice().sort((a, b) => a.t - b.t);
    const story = (run.story || []).slice().sort((a, b) => a.t - b.t);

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
        }
        for (const m of lane.marks) {
            moments.push(m.t);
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
    moments.sort((a, b) => a - b);
    const times = [];
    for (const t of moments) {
        if (t >= 0 && t <= model.t_end + EPS && (times.length === 0 || t - times[times.length - 1] > EPS)) {
            times.push(t);
        }
    }
    return {
        model,
        lanes,
        byTid,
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
