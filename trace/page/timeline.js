// The timeline: one lane per process and thread in tree order, what each
// was doing as stretches, what happened to it as marks, what passed between
// tasks as arrows, and the time cursor. The lanes are drawn once per zoom
// level; a cursor move only moves two lines.

/* global EPS, timeText, endingText, argText, svgEl, addTitle, MARK_SHAPES, STRETCH_LOOKS, STRETCH_HATCHES, drawDefs, drawLegend, HOLD_KINDS */
/* exported makeTimeline */

const LANE_H = 24;
const AXIS_H = 30;
const LABEL_W = 230;
const PAD = 16;

function niceStep(pxPerSec) {
    const minSec = 90 / pxPerSec;
    const step = 10 ** Math.floor(Math.log10(minSec));
    for (const f of [1, 2, 5, 10]) {
        if (step * f >= minSec) {
            return step * f;
        }
    }
    return step * 10;
}

function tickText(t, step) {
    if (step >= 0.1) {
        const digits = Math.max(0, -Math.floor(Math.log10(step) + EPS));
        return `${t.toFixed(digits)} s`;
    }
    const digits = Math.max(0, -Math.floor(Math.log10(step * 1000) + EPS));
    return `${(t * 1000).toFixed(digits)} ms`;
}

function laneLabel(lane) {
    const who = lane.thread ? `thread ${lane.name}` : lane.name;
    return `${who} ${lane.tid}`;
}

function makeTimeline(index, elements, callbacks) {
    const { scroller, axis, labels, chart, legend } = elements;
    const rows = index.lanes.length;
    const height = Math.max(rows, 1) * LANE_H + PAD;
    let pxPerSec = 1;
    let cursorT = 0;
    let cursorLine = null;
    let axisCursor = null;
    let highlighted = [];

    const x = (t) => PAD + t * pxPerSec;
    const y = (row) => row * LANE_H + LANE_H / 2 + PAD / 2;
    const timeAtX = (px) => Math.min(index.tEnd, Math.max(0, (px - PAD) / pxPerSec));

    function drawLabels() {
        labels.replaceChildren();
        labels.setAttribute("width", LABEL_W);
        labels.setAttribute("height", height);
        for (const l of index.lanes) {
            const lane = l.lane;
            const g = svgEl("g", { class: `label${lane.thread ? " thread" : ""}`, "data-tid": lane.tid }, labels);
            if (l.row % 2 === 1) {
                svgEl("rect", { x: 0, y: y(l.row) - LANE_H / 2, width: LABEL_W, height: LANE_H, class: "band" }, g);
            }
            const text = svgEl("text", { x: 6 + lane.depth * 12, y: y(l.row) + 4 }, g);
            text.textContent = (lane.depth > 0 ? "└ " : "") + laneLabel(lane);
            addTitle(g, `${laneLabel(lane)} (${lane.how}), pid ${lane.pid}, parent ${lane.parent}`);
        }
    }

    function drawAxis(width) {
        axis.replaceChildren();
        axis.setAttribute("width", width);
        axis.setAttribute("height", AXIS_H);
        axis.setAttribute("aria-valuemax", index.tEnd.toFixed(6));
        svgEl("rect", { x: 0, y: 0, width, height: AXIS_H, class: "axis-bg" }, axis);
        const step = niceStep(pxPerSec);
        for (let k = 0; k * step <= index.tEnd + EPS; k += 1) {
            const t = k * step;
            svgEl("line", { x1: x(t), x2: x(t), y1: AXIS_H - 8, y2: AXIS_H, class: "tick" }, axis);
            const label = svgEl("text", { x: x(t) + 3, y: AXIS_H - 12, class: "tick-label" }, axis);
            label.textContent = tickText(t, step);
        }
        axisCursor = svgEl("path", { d: "M-6,0 H6 L0,10 Z", class: "cursor-handle" }, axis);
        return step;
    }

    // Holds go in thin bars above and below the lane, one side per mutex
    // (the first the thread ever held below), so that two held at once
    // stay apart; the mutex's name is written at the start of each.
    function holdSide(l, label) {
        if (!l.holdLabels) {
            l.holdLabels = [...new Set(l.holds.map((h) => h.label))];
        }
        return l.holdLabels.indexOf(label) % 2 === 0 ? 1 : -1;
    }

    function drawStretch(g, l, s) {
        // Nothing but its zombie stretch outlasts a task: a call that its
        // end interrupted (a sleep cut short by SIGTERM) stops there too.
        const ended = l.lane.ended;
        const to = s.kind !== "zombie" && ended >= 0 ? Math.min(s.to, ended) : s.to;
        const x0 = x(s.from);
        const w = Math.max(1, x(to) - x0);
        const yc = y(l.row);
        const kind = s.kind;
        let top = yc - 7;
        let h = 14;
        if (HOLD_KINDS.includes(kind)) {
            const side = holdSide(l, s.label);
            h = 4;
            top = side > 0 ? yc + 7 : yc - 11;
        } else if (kind === "zombie") {
            top = yc - 5;
            h = 10;
        }
        const el = svgEl("rect", { x: x0, y: top, width: w, height: h, class: `stretch k-${kind}` }, g);
        if (Object.hasOwn(STRETCH_HATCHES, kind)) {
            svgEl("rect", { x: x0, y: top, width: w, height: h, fill: `url(#pat-${kind})`, class: "pattern" }, g);
        }
        let words = `${STRETCH_LOOKS[kind] || "waiting for"}${s.label ? ` ${s.label}` : ""}`;
        words += `, ${timeText(s.from)} to ${timeText(to)}${endingText(s, to)}`;
        addTitle(el, `${laneLabel(l.lane)}: ${words}`);
        const label = HOLD_KINDS.includes(kind) || ["lock_wait", "command", "join", "cond_wait", "sem_wait", "barrier_wait"].includes(kind) ? s.label : "";
        if (label && w > label.length * 7 + 6) {
            const ty = HOLD_KINDS.includes(kind) ? (top > yc ? top + 3 : top + 1) : yc + 4;
            const text = svgEl("text", { x: x0 + 2, y: ty, class: `stretch-label k-${kind}` }, g);
            text.textContent = label;
        }
    }

    function markDetails(l, m) {
        const lane = l.lane;
        const rows = [
            ["what", `${MARK_SHAPES[m.kind] ? MARK_SHAPES[m.kind].name : m.kind}${m.label ? `: ${m.label}` : ""}`],
            ["time", timeText(m.t)],
            ["task", `${laneLabel(lane)}, pid ${lane.pid}`],
            ["parent", String(lane.parent)],
        ];
        for (const [k, v] of Object.entries(m.args || {})) {
            rows.push([k, argText(k, v)]);
        }
        return rows;
    }

    function arrowDetails(a) {
        const name = (tid) => {
            const l = index.byTid.get(tid);
            return l ? laneLabel(l.lane) : String(tid);
        };
        const rows = [
            ["what", `${a.kind} arrow${a.label ? `: ${a.label}` : ""}`],
            ["from", `${name(a.from)} at ${timeText(a.from_t)}`],
            ["to", `${name(a.to)} at ${timeText(a.to_t)}`],
        ];
        for (const [k, v] of Object.entries(a.args || {})) {
            rows.push([k, argText(k, v)]);
        }
        return rows;
    }

    function focusable(el, details) {
        el.setAttribute("tabindex", "0");
        const show = () => callbacks.details(details());
        el.addEventListener("pointerenter", show);
        el.addEventListener("focus", show);
    }

    function drawMark(g, l, m) {
        const shape = MARK_SHAPES[m.kind] || MARK_SHAPES.exit;
        const mg = svgEl("g", { class: `mark k-${m.kind}`, transform: `translate(${x(m.t)},${y(l.row)})`, role: "img" }, g);
        svgEl("path", { d: shape.d, class: shape.stroke ? "stroke" : "fill" }, mg);
        const words = `${shape.name}${m.label ? ` ${m.label}` : ""} at ${timeText(m.t)}, ${laneLabel(l.lane)}`;
        mg.setAttribute("aria-label", words);
        addTitle(mg, words);
        focusable(mg, () => markDetails(l, m));
    }

    function unhighlight() {
        for (const el of highlighted) {
            if (el.classList.contains("end-ring")) {
                el.remove();
            } else {
                el.classList.remove("hl");
            }
        }
        highlighted = [];
    }

    function highlightArrow(el, a, layer) {
        unhighlight();
        el.classList.add("hl");
        highlighted.push(el);
        for (const [tid, t] of [[a.from, a.from_t], [a.to, a.to_t]]) {
            const l = index.byTid.get(tid);
            if (!l) {
                continue;
            }
            highlighted.push(svgEl("circle", { cx: x(t), cy: y(l.row), r: 9, class: "end-ring" }, layer));
            const label = labels.querySelector(`g[data-tid="${tid}"]`);
            if (label) {
                label.classList.add("hl");
                highlighted.push(label);
            }
        }
        callbacks.details(arrowDetails(a));
    }

    function drawArrow(g, a, layer) {
        const from = index.byTid.get(a.from);
        const to = index.byTid.get(a.to);
        if (!from || !to) {
            return;
        }
        const x1 = x(a.from_t);
        const y1 = y(from.row);
        const x2 = x(a.to_t);
        const y2 = y(to.row);
        // A bow when both ends are on one lane or at one moment, so that
        // the arrow never hides under the lane's own drawing.
        const bend = Math.abs(y2 - y1) < 1 ? -14 : 0;
        const d = bend ? `M${x1},${y1} Q${(x1 + x2) / 2},${y1 + bend * 2} ${x2},${y2}` : `M${x1},${y1} L${x2},${y2}`;
        const ag = svgEl("g", { class: `arrow k-${a.kind}`, role: "button" }, g);
        svgEl("path", { d, class: "hit" }, ag);
        svgEl("path", { d, class: "shaft", "marker-end": `url(#arr-${a.kind})` }, ag);
        const words = `${a.kind}${a.label ? ` ${a.label}` : ""} from ${a.from} at ${timeText(a.from_t)} to ${a.to} at ${timeText(a.to_t)}`;
        ag.setAttribute("aria-label", words);
        addTitle(ag, words);
        focusable(ag, () => arrowDetails(a));
        const act = (ev) => {
            ev.stopPropagation();
            highlightArrow(ag, a, layer);
        };
        ag.addEventListener("click", act);
        ag.addEventListener("keydown", (ev) => {
            if (ev.key === "Enter" || ev.key === " ") {
                ev.preventDefault();
                act(ev);
            }
        });
        if (a.kind !== "fork" && a.label && Math.abs(x2 - x1) + Math.abs(y2 - y1) > 40) {
            const t = svgEl("text", { x: (x1 + x2) / 2 + 4, y: (y1 + y2) / 2 - 3 + bend, class: `arrow-label k-${a.kind}` }, ag);
            t.textContent = a.label;
        }
    }

    function drawChart(width) {
        unhighlight();
        chart.replaceChildren();
        chart.setAttribute("width", width);
        chart.setAttribute("height", height);
        drawDefs(chart);
        const bands = svgEl("g", { class: "bands" }, chart);
        const life = svgEl("g", { class: "lifelines" }, chart);
        const stretches = svgEl("g", { class: "stretches" }, chart);
        const arrows = svgEl("g", { class: "arrows" }, chart);
        const marks = svgEl("g", { class: "marks" }, chart);
        const rings = svgEl("g", { class: "rings" }, chart);
        for (const l of index.lanes) {
            const lane = l.lane;
            if (l.row % 2 === 1) {
                svgEl("rect", { x: 0, y: y(l.row) - LANE_H / 2, width, height: LANE_H, class: "band" }, bands);
            }
            const end = lane.ended >= 0 ? lane.ended : index.tEnd;
            svgEl("line", { x1: x(lane.born), x2: x(end), y1: y(l.row), y2: y(l.row), class: `life${lane.thread ? " thread" : ""}` }, life);
            for (const s of lane.stretches) {
                drawStretch(stretches, l, s);
            }
            for (const m of l.marks) {
                drawMark(marks, l, m);
            }
        }
        for (const a of index.model.arrows) {
            drawArrow(arrows, a, rings);
        }
        svgEl("rect", { x: 0, y: 0, width, height, class: "cursor-grab" }, chart);
        cursorLine = svgEl("line", { y1: 0, y2: height, class: "cursor" }, chart);
        // Lanes above the cursor's grab area, the cursor line above all.
        chart.appendChild(bands);
        chart.appendChild(life);
        chart.appendChild(stretches);
        chart.appendChild(arrows);
        chart.appendChild(marks);
        chart.appendChild(rings);
        chart.appendChild(cursorLine);
    }

    function draw() {
        const width = Math.ceil(x(index.tEnd) + PAD * 4);
        drawAxis(width);
        drawChart(width);
        moveCursor(cursorT);
    }

    function moveCursor(t) {
        cursorT = t;
        const cx = x(t);
        if (cursorLine) {
            cursorLine.setAttribute("x1", cx);
            cursorLine.setAttribute("x2", cx);
        }
        if (axisCursor) {
            axisCursor.setAttribute("transform", `translate(${cx},${AXIS_H - 10})`);
        }
        axis.setAttribute("aria-valuenow", t.toFixed(6));
        axis.setAttribute("aria-valuetext", timeText(t));
    }

    function visibleWidth() {
        return Math.max(200, scroller.clientWidth - LABEL_W - PAD * 5);
    }

    // The scale such that the whole run fits the view.
    function fit() {
        pxPerSec = visibleWidth() / index.tEnd;
        draw();
        scroller.scrollLeft = 0;
    }

    // Browsers lay out no element much wider than 2^25 pixels; well below
    // that a 20 s run still gives a millisecond 400 pixels.
    function maxScale() {
        return Math.max(visibleWidth() / index.tEnd, 8e6 / index.tEnd);
    }

    // Shows the stretch of time from t0 to t1 across the view.
    function view(t0, t1) {
        const from = Math.max(0, Math.min(t0, t1));
        const to = Math.min(index.tEnd, Math.max(t0, t1));
        if (!(to - from > 1e-9)) {
            return;
        }
        pxPerSec = Math.min(maxScale(), Math.max(visibleWidth() / index.tEnd, visibleWidth() / (to - from)));
        draw();
        scroller.scrollLeft = Math.max(0, x(from) - PAD);
    }

    // Zooms by factor around the time at the view's x (the cursor's when
    // not given), keeping that time where it was on the screen.
    function zoom(factor, anchorT, anchorClientX) {
        const fitScale = visibleWidth() / index.tEnd;
        const next = Math.min(Math.max(pxPerSec * factor, fitScale), maxScale());
        if (next === pxPerSec) {
            return;
        }
        const t = anchorT === undefined ? cursorT : anchorT;
        const screenX = anchorClientX === undefined ? x(t) - scroller.scrollLeft : anchorClientX;
        pxPerSec = next;
        draw();
        scroller.scrollLeft = Math.max(0, x(t) - screenX);
    }

    // Keeps the cursor in view while it moves (playing, stepping).
    function follow() {
        const cx = x(cursorT) + LABEL_W;
        const left = scroller.scrollLeft + LABEL_W;
        const right = scroller.scrollLeft + scroller.clientWidth;
        if (cx < left + 20 || cx > right - 20) {
            scroller.scrollLeft = Math.max(0, cx - LABEL_W - visibleWidth() / 3);
        }
    }

    // Pointer on the axis or the chart's background: the cursor follows.
    function dragOn(el) {
        el.addEventListener("pointerdown", (ev) => {
            if (ev.button !== 0 || (el === chart && ev.target.closest(".arrow, .mark"))) {
                return;
            }
            const box = el.getBoundingClientRect();
            const set = (e) => callbacks.seek(timeAtX(e.clientX - box.left));
            el.setPointerCapture(ev.pointerId);
            set(ev);
            const move = (e) => set(e);
            const up = () => {
                el.removeEventListener("pointermove", move);
                el.removeEventListener("pointerup", up);
                el.removeEventListener("pointercancel", up);
            };
            el.addEventListener("pointermove", move);
            el.addEventListener("pointerup", up);
            el.addEventListener("pointercancel", up);
        });
    }
    dragOn(axis);
    dragOn(chart);
    chart.addEventListener("click", (ev) => {
        if (!ev.target.closest(".arrow")) {
            unhighlight();
        }
    });
    scroller.addEventListener("dblclick", (ev) => {
        ev.preventDefault();
        fit();
    });
    // Wheel on the axis, or with Ctrl anywhere: zoom around the pointer;
    // other wheel turns scroll as usual.
    scroller.addEventListener("wheel", (ev) => {
        if (!(ev.ctrlKey || ev.target.closest("#axis"))) {
            return;
        }
        ev.preventDefault();
        const box = chart.getBoundingClientRect();
        const at = ev.clientX - box.left;
        zoom(ev.deltaY < 0 ? 1.25 : 0.8, timeAtX(at), ev.clientX - scroller.getBoundingClientRect().left - LABEL_W);
    }, { passive: false });

    drawLabels();
    return {
        fit,
        view,
        zoom,
        moveCursor,
        follow,
        // The legend wraps at the view's width.
        drawLegend: () => drawLegend(legend, index, Math.max(300, scroller.clientWidth || 900)),
        viewSpan: () => visibleWidth() / pxPerSec,
        scale: () => pxPerSec,
    };
}
