// What the timeline draws with: the shape of every mark, the look of every
// stretch, the arrow heads, and the legend that names each as this page
// draws it. The chart and the legend share the patterns and heads, so that
// an entry of the legend is the very drawing it explains.

/* exported svgEl, addTitle, MARK_SHAPES, STRETCH_LOOKS, STRETCH_HATCHES, ARROW_KINDS, drawDefs, drawLegend */

const SVG_NS = "http://www.w3.org/2000/svg";

function svgEl(name, attrs, parent) {
    const el = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs || {})) {
        el.setAttribute(k, v);
    }
    if (parent) {
        parent.appendChild(el);
    }
    return el;
}

function addTitle(el, text) {
    svgEl("title", {}, el).textContent = text;
}

// Every mark kind has a shape of its own (colour only repeats it), drawn
// around (0, 0) in a box of about 10 pixels.
const MARK_SHAPES = {
    spawn: { d: "M0,-5 A5,5 0 1,1 0,5 A5,5 0 1,1 0,-5 Z", name: "fork or thread made" },
    exec: { d: "M0,-6 L6,0 L0,6 L-6,0 Z", name: "exec" },
    exec_failed: { d: "M0,-6 L6,0 L0,6 L-6,0 Z M-3,-3 L3,3", name: "exec failed", stroke: true },
    exit: { d: "M-5,-5 H5 V5 H-5 Z", name: "exit" },
    adopted: { d: "M0,-6 L6,5 H-6 Z", name: "adopted" },
    collected: { d: "M-5,-5 L5,5 M5,-5 L-5,5", name: "collected", stroke: true },
    wait: { d: "M-5,-4 H5 M-5,0 H5 M-5,4 H5", name: "wait returned at once", stroke: true },
    pipe: { d: "M-5,-3 H5 V3 H-5 Z", name: "pipe made" },
    socketpair: { d: "M-5,-3 H5 V3 H-5 Z M0,-3 V3", name: "socket pair made" },
    fifo: { d: "M-5,-3 H5 V3 H-5 Z M-5,0 H5", name: "named pipe made" },
    close: { d: "M-4,-4 L4,4 M4,-4 L-4,4", name: "close", stroke: true },
    dup: { d: "M-5,-3 H5 M-5,3 H5", name: "dup", stroke: true },
    write: { d: "M-4,-6 L4,0 L-4,6 Z", name: "write" },
    read: { d: "M4,-6 L-4,0 L4,6 Z", name: "read" },
    eof: { d: "M-4,-6 V6 M-4,0 H5", name: "end of file", stroke: true },
    epipe: { d: "M-5,-5 L5,5 M-5,5 L5,-5 M-6,0 H6", name: "broken pipe", stroke: true },
    kill: { d: "M-2,-7 L3,-1 L-1,0 L2,7 L-4,0 L0,-1 Z", name: "signal sent" },
    signal: { d: "M0,-6 L2,-2 L6,-2 L3,1 L4,6 L0,3 L-4,6 L-3,1 L-6,-2 L-2,-2 Z", name: "signal received" },
    trylock: { d: "M-4,-5 H4 V5 H-4 Z M-4,0 H4", name: "trylock", stroke: true },
    lock: { d: "M-4,-1 H4 V6 H-4 Z M-2,-1 V-4 A2,2 0 0,1 2,-4 V-1", name: "lock" },
    unlock: { d: "M-4,-1 H4 V6 H-4 Z M-2,-1 V-4 A2,2 0 0,1 2,-4", name: "unlock", stroke: true },
    cancel: { d: "M-6,-6 L6,6 M6,-6 L-6,6", name: "cancel sent", stroke: true },
    cancelled: { d: "M-5,-5 H5 V5 H-5 Z M-5,-5 L5,5", name: "cancelled", stroke: true },
    cleanup: { d: "M-5,4 H5 M-3,0 H3 M-1,-4 H1", name: "cleanup", stroke: true },
    unread: { d: "M-5,-3 H5 V3 H-5 Z M-2,0 H2", name: "bytes never read from a pipe", stroke: true },
    file_write: { d: "M-5,-5 H2 L5,-2 V5 H-5 Z M-3,0 H3", name: "write into a file or /dev/null", stroke: true },
    output: { d: "M-5,-5 H5 V5 H-5 Z M-3,-2 L0,0 L-3,2", name: "line to the terminal", stroke: true },
    cond_signal: { d: "M-5,-2 L0,-6 L5,-2 M-3,1 L0,-2 L3,1 M0,-2 V6", name: "condition signalled", stroke: true },
    cond_wait: { d: "M-5,-5 L5,5 M-5,0 A5,5 0 1,1 5,0", name: "condition wait refused", stroke: true },
    sem_init: { d: "M-5,-5 H5 V5 H-5 Z M-2,-2 H2 V2 H-2 Z", name: "semaphore set up", stroke: true },
    sem_wait: { d: "M-5,-4 L0,4 L5,-4 Z", name: "semaphore taken" },
    sem_post: { d: "M-5,4 L0,-4 L5,4 Z", name: "semaphore posted" },
    sem_destroy: { d: "M-5,-5 H5 V5 H-5 Z M-5,-5 L5,5 M5,-5 L-5,5", name: "semaphore destroyed", stroke: true },
    rwlock: { d: "M-5,-1 H5 V6 H-5 Z M-3,-1 V-4 A3,3 0 0,1 3,-4 V-1", name: "rwlock taken" },
    rwunlock: { d: "M-5,-1 H5 V6 H-5 Z M-3,-1 V-4 A3,3 0 0,1 3,-4", name: "rwlock released", stroke: true },
    barrier: { d: "M-2,-7 V7 M2,-7 V7 M-6,0 H6", name: "barrier released (serial thread)", stroke: true },
    barrier_wait: { d: "M-2,-7 V7 M2,-7 V7 M-5,-5 L5,5", name: "barrier wait refused", stroke: true },
    destroy: { d: "M-6,6 L6,-6 M-6,-6 L6,6 M-6,0 H6", name: "object destroyed", stroke: true },
    deadlock: { d: "M-6,-4 L-4,-6 L0,-2 L4,-6 L6,-4 L2,0 L6,4 L4,6 L0,2 L-4,6 L-6,4 L-2,0 Z", name: "deadlock" },
};

// Stretches: a fill class (colour) and a pattern or outline (shape), and
// a word in the legend.
const STRETCH_LOOKS = {
    sleep: "sleeping",
    sigwait: "waiting for a signal",
    wait: "in wait()",
    read: "reading",
    lock_wait: "waiting for a mutex",
    hold: "holding a mutex",
    lock_run: "locking and unlocking a mutex over and over (told as one)",
    rounds: "going round the same calls over and over (told as one)",
    read_hold: "holding an rwlock to read",
    cond_wait: "waiting for a condition",
    sem_wait: "waiting for a semaphore",
    barrier_wait: "waiting at a barrier",
    join: "joining a thread",
    command: "banner or listing (system)",
    zombie: "zombie",
};

// The stretches drawn hatched over their colour, and the hatch of each;
// the others are a colour or an outline alone.
const STRETCH_HATCHES = {
    wait: "M0,6 L6,0",
    read: "M0,3 H6",
    lock_wait: "M0,6 L6,0 M0,0 L6,6",
    lock_run: "M0,3 H6 M3,0 V6",
    join: "M3,0 V6",
    sleep: "M1,1 h1 M4,4 h1",
    cond_wait: "M0,0 L6,6",
    sem_wait: "M0,3 H6 M3,0 V6",
    barrier_wait: "M2,0 V6 M4,0 V6",
};

// Arrows: what passed from one task to another.
const ARROW_KINDS = ["fork", "pipe", "signal", "cancel", "wake"];

// The patterns of the stretches and the heads of the arrows, for an SVG
// that draws either.
function drawDefs(svg) {
    const defs = svgEl("defs", {}, svg);
    const hatch = (id, d) => {
        const p = svgEl("pattern", { id, width: 6, height: 6, patternUnits: "userSpaceOnUse" }, defs);
        svgEl("path", { d, class: "hatch" }, p);
    };
    for (const [kind, d] of Object.entries(STRETCH_HATCHES)) {
        hatch(`pat-${kind}`, d);
    }
    for (const kind of ARROW_KINDS) {
        const m = svgEl("marker", { id: `arr-${kind}`, viewBox: "0 0 10 10", refX: 9, refY: 5, markerWidth: 7, markerHeight: 7, orient: "auto-start-reverse" }, defs);
        svgEl("path", { d: "M0,0 L10,5 L0,10 Z", class: `head ${kind}` }, m);
    }
}

// One entry per kind that the run shows, in the order of the lists above.
function drawLegend(legend, index, maxWidth) {
    legend.replaceChildren();
    const kinds = index.kinds.marks;
    const stretchKinds = index.kinds.stretches;
    const arrowKinds = index.kinds.arrows;
    // Entries flow left to right, as wide as their words.
    let lx0 = 0;
    let row = 0;
    const place = (words) => {
        const w = 40 + words.length * 7.5;
        if (lx0 > 0 && lx0 + w > maxWidth) {
            lx0 = 0;
            row += 1;
        }
        const at = [lx0 + 12, row * 22 + 14];
        lx0 += w;
        return at;
    };
    for (const kind of Object.keys(STRETCH_LOOKS).filter((k) => stretchKinds.has(k))) {
        const [lx, ly] = place(STRETCH_LOOKS[kind]);
        const h = kind === "hold" || kind === "read_hold" ? 4 : 12;
        svgEl("rect", { x: lx - 8, y: ly - h / 2, width: 22, height: h, class: `stretch k-${kind}` }, legend);
        if (Object.hasOwn(STRETCH_HATCHES, kind)) {
            svgEl("rect", { x: lx - 8, y: ly - h / 2, width: 22, height: h, fill: `url(#pat-${kind})`, class: "pattern" }, legend);
        }
        svgEl("text", { x: lx + 20, y: ly + 4 }, legend).textContent = STRETCH_LOOKS[kind];
    }
    for (const kind of Object.keys(MARK_SHAPES).filter((k) => kinds.has(k))) {
        const [lx, ly] = place(MARK_SHAPES[kind].name);
        const g = svgEl("g", { class: `mark k-${kind}`, transform: `translate(${lx},${ly})` }, legend);
        svgEl("path", { d: MARK_SHAPES[kind].d, class: MARK_SHAPES[kind].stroke ? "stroke" : "fill" }, g);
        svgEl("text", { x: lx + 12, y: ly + 4 }, legend).textContent = MARK_SHAPES[kind].name;
    }
    for (const kind of ARROW_KINDS.filter((k) => arrowKinds.has(k))) {
        const [lx, ly] = place(`${kind} arrow`);
        const g = svgEl("g", { class: `arrow k-${kind}` }, legend);
        svgEl("path", { d: `M${lx - 8},${ly} H${lx + 12}`, class: "shaft", "marker-end": `url(#arr-${kind})` }, g);
        svgEl("text", { x: lx + 20, y: ly + 4 }, legend).textContent = `${kind} arrow`;
    }
    legend.setAttribute("height", (row + 1) * 22 + 6);
    legend.setAttribute("width", maxWidth);
    // The legend's arrows and patterns need the chart's definitions.
    drawDefs(legend);
}
