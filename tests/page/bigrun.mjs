// Writes a large run for the page to open: a root process that forks ten
// middle processes, each of which forks children until there are COUNT
// processes in all, every child sleeping, printing, ending, a zombie for a
// moment and collected, on a schedule that makes the tasks alive at any
// time easy to tell. Also writes the checks of that run for drive.mjs.
//
//   node bigrun.mjs RUN.json EXPECT.json [COUNT]

import fs from "node:fs";

const [runFile, expectFile, countArg] = process.argv.slice(2);
const count = Number(countArg || 200);
const ADOPTER = 900;

function lane(tid, name, born, depth, creator, fields) {
    return {
        tid, pid: tid, thread: false, creator, how: creator ? "fork" : "start", name, names: [name], depth, born,
        ended: -1, reaped: -1, end: "", exit_status: -1, signal: "", cancelled: false, parent: creator || ADOPTER,
        adopter: 0, adopter_name: "", adopted: -1, collector: 0, collector_name: "", stretches: [], marks: [], ...fields,
    };
}
const stretch = (kind, from, to, label = "") => ({ kind, label, from, to, open: false, args: {} });
const mark = (kind, t, label = "", args = {}) => ({ kind, label, t, args });

const root = 10000;
const middles = 10;
const children = count - 1 - middles;
// Each middle's children take the ids after its own.
const spacing = Math.max(100, Math.ceil(children / middles) + 2);
const lanes = [];
const arrows = [];
const lines = [];
const story = [];
const tEnd = 6;
// Child k (0-based): born at 0.01 + k * 0.001, sleeps until 2 + k * 0.015,
// a zombie for 0.01 s, then collected by the adopter; its line at
// 1 + k * 0.002. With more children than fit so in the run's 6 s, the
// steps shrink: all of them are born by 0.2 s, write by 1.9 s and end by
// 5 s, so that at 2.5 s thousands are asleep, and some zombies.
const bornStep = Math.min(0.001, 0.19 / children);
const endStep = Math.min(0.015, 3 / children);
const lineStep = Math.min(0.002, 0.9 / children);
const childTimes = (k) => {
    const born = 0.01 + k * bornStep;
    const ended = 2 + k * endStep;
    return { born, ended, reaped: ended + 0.01 };
};
lanes.push(lane(root, "bigrun", 0, 0, 0, {
    ended: 5.9, reaped: 5.91, end: "exit 0", exit_status: 0, collector: ADOPTER, collector_name: "sh",
    stretches: [stretch("sleep", 0.2, 5.9)],
    marks: [mark("exit", 5.9, "exit 0")],
}));
let k = 0;
for (let m = 0; m < middles; m += 1) {
    const mid = root + 1 + m * spacing;
    const mine = [];
    const share = Math.floor(children / middles) + (m < children % middles ? 1 : 0);
    for (let j = 0; j < share; j += 1, k += 1) {
        mine.push(k);
    }
    const last = mine.length ? childTimes(mine[mine.length - 1]).born : 0.005;
    lanes.push(lane(mid, "bigrun", 0.001 + m * 0.0001, 1, root, {
        ended: last + 0.0005, reaped: last + 0.0006, end: "exit 0", exit_status: 0, collector: root, collector_name: "bigrun",
        stretches: [stretch("zombie", last + 0.0005, last + 0.0006)],
        marks: [mark("exit", last + 0.0005, "exit 0")],
    }));
    arrows.push({ kind: "fork", label: "", from: root, from_t: 0.001 + m * 0.0001, to: mid, to_t: 0.001 + m * 0.0001, args: {} });
    mine.forEach((c, j) => {
        const tid = mid + 1 + j;
        const { born, ended, reaped } = childTimes(c);
        lanes.push(lane(tid, "bigrun", born, 2, mid, {
            ended, reaped, end: "exit 0", exit_status: 0, adopter: ADOPTER, adopter_name: "sh", adopted: last + 0.0005,
            collector: ADOPTER, collector_name: "sh",
            stretches: [stretch("sleep", born + 0.0001, ended - 0.001), stretch("zombie", ended, reaped)],
            marks: [mark("output", 1 + c * lineStep, `child ${c}`), mark("adopted", last + 0.0005), mark("exit", ended, "exit 0"), mark("collected", reaped)],
        }));
        arrows.push({ kind: "fork", label: "", from: mid, from_t: born, to: tid, to_t: born, args: {} });
        lines.push({ t: 1 + c * lineStep, writer: tid, via: "", writer_pid: tid, writer_name: "bigrun", fd: 1, text: `child ${c} of ${mid} is ${tid}` });
        story.push({ t: born, tid: mid, text: `bigrun ${mid} forks ${tid}` });
        story.push({ t: ended, tid, text: `bigrun ${tid} exits with status 0` });
    });
}
story.sort((a, b) => a.t - b.t);
const model = { title: `./bigrun (${count} processes)`, t_end: tEnd, root, adopter: ADOPTER, adopter_name: "sh", status: 0, lanes, arrows, pipes: [], lines, deadlocks: [], inversions: [], left_held: [] };
fs.writeFileSync(runFile, JSON.stringify({ model, story }));

// At t: the children alive or zombies by the schedule above, the root.
function expectAt(t) {
    const table = [];
    if (t < 5.91) {
        table.push({ tid: root, parent: ADOPTER, state: t >= 5.9 ? "zombie" : t >= 0.2 ? "sleep" : "running" });
    }
    for (const l of lanes.slice(1)) {
        if (l.depth !== 2) {
            continue;
        }
        if (t >= l.born && t < l.reaped) {
            const state = t >= l.ended ? "zombie" : t >= l.born + 0.0001 && t < l.ended - 0.001 ? "sleep" : "running";
            table.push({ tid: l.tid, parent: t >= l.adopted ? ADOPTER : l.creator, state });
        }
    }
    const terminal = lines.filter((line) => line.t <= t).sort((a, b) => a.t - b.t).map((line) => line.text);
    return { t, terminal, table };
}
const checks = [1.5, 2.5, 3.3, 4.995].map(expectAt);
fs.writeFileSync(expectFile, JSON.stringify({ shot: 2.5, checks }, null, 1));
console.log(`bigrun: ${lanes.length} processes, ${lines.length} lines`);
