// The timeline: one row per process and thread in tree order (or per
// folded subtree, see rows.js), what each was doing as stretches, what
// happened to it as marks, what passed between tasks as arrows, and the
// time cursor. The chart is as large as the whole run at its scale, so
// that the scrollbars are right, but only the rows and the stretch of time
// in view, and a view's worth around them, are drawn: a scroll that leaves
// that region draws it again, a zoom or a fold always does. Marks of one
// kind less than MIN_GAP pixels apart on one row are drawn once, and so
// are arrows of one kind between the same rows: a row of 20,000 runs of
// true at a scale of a pixel per ten of them draws a mark every few
// pixels, not 80,000. Tooltips are made when first pointed at. A cursor
// move only moves two lines.

/* global EPS, countUpTo, firstAtOrAfter, timeText, endingText, argText, svgEl, addTitle, MARK_SHAPES, STRETCH_LOOKS, STRETCH_HATCHES, drawDefs, drawLegend, HOLD_KINDS */
/* exported makeTimeline */

const LANE_H = 24;
const AXIS_H = 30;
const LABEL_W = 230;
const PAD = 16;
const MIN_GAP = 4;
// Arrows sorted by their earlier end, in blocks that know their latest end.
const ARROW_BLOCK = 64;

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

// What a lane is, for the details pane when it is found.
function laneDetails(index, l) {
    const lane = l.lane;
    const rows = [
        ["what", `${lane.thread ? "thread" : "process"} ${lane.name} ${lane.tid} (${lane.how})`],
        ["pid", String(lane.pid)],
        ["parent", lane.thread ? String(lane.creator) : String(lane.parent)],
        ["born", timeText(lane.born)],
        ["end", lane.ended >= 0 ? `${lane.end || "ended"} at ${timeText(lane.ended)}` : "still there when the run ended"],
    ];
    if (lane.names.length > 1) {
        rows.push(["names", lane.names.join(", then ")]);
    }
    if (lane.reaped >= 0) {
        rows.push(["collected", `by ${lane.collector_name} ${lane.collector} at ${timeText(lane.reaped)}`]);
    }
    return rows;
}

function makeTimeline(index, rows, elements, callbacks) {
    const { scroller, axis, labels, chart, legend } = elements;
    const arrows = index.model.arrows;
    let pxPerSec = 1;
    let cursorT = 0;
    let width = 0;
    let height = 0;
    // The region drawn, in the chart's pixels, or null when nothing is.
    let drawn = null;
    // The arrow lit by a click (by its index) and the rows of its ends.
    let lit = -1;
    let litRows = new Set();
    // The lane found by name or id.
    let found = -1;

    const x = (t) => PAD + t * pxPerSec;
    const y = (row) => row * LANE_H + LANE_H / 2 + PAD / 2;
    const timeAtX = (px) => Math.min(index.tEnd, Math.max(0, (px - PAD) / pxPerSec));

    // What stays: the definitions, the layers that each drawing fills,
    // the cursor's grab area under the lanes and the cursor above all.
    drawDefs(chart);
    const grab = svgEl("rect", { x: 0, y: 0, class: "cursor-grab" }, chart);
    const bands = svgEl("g", { class: "bands" }, chart);
    const life = svgEl("g", { class: "lifelines" }, chart);
    const stretchLayer = svgEl("g", { class: "stretches" }, chart);
    const arrowLayer = svgEl("g", { class: "arrows" }, chart);
    const markLayer = svgEl("g", { class: "marks" }, chart);
    const rings = svgEl("g", { class: "rings" }, chart);
    const cursorLine = svgEl("line", { y1: 0, class: "cursor" }, chart);
    const labelLayer = svgEl("g", { class: "label-rows" }, labels);
    const axisBg = svgEl("rect", { x: 0, y: 0, height: AXIS_H, class: "axis-bg" }, axis);
    const ticks = svgEl("g", { class: "ticks" }, axis);
    const axisCursor = svgEl("path", { d: "M-6,0 H6 L0,10 Z", class: "cursor-handle" }, axis);
    axis.setAttribute("height", AXIS_H);
    axis.setAttribute("aria-valuemax", index.tEnd.toFixed(6));
    labels.setAttribute("width", LABEL_W);

    // Arrows whose both ends are lanes of the run, by their earlier end.
    const ends = arrows.map((a) => [index.byTid.get(a.from), index.byTid.get(a.to)]);
    const arrowOrder = Int32Array.from(arrows.keys()).filter((i) => ends[i][0] && ends[i][1]);
    const early = (i) => Math.min(arrows[i].from_t, arrows[i].to_t);
    const late = (i) => Math.max(arrows[i].from_t, arrows[i].to_t);
    arrowOrder.sort((a, b) => early(a) - early(b));
    const arrowFrom = Float64Array.from(arrowOrder, early);
    const arrowTo = Float64Array.from(arrowOrder, late);
    const arrowBlockTo = new Float64Array(Math.ceil(arrowOrder.length / ARROW_BLOCK)).fill(-Infinity);
    arrowTo.forEach((t, i) => {
        const b = Math.floor(i / ARROW_BLOCK);
        arrowBlockTo[b] = Math.max(arrowBlockTo[b], t);
    });

    // Holds go in thin bars above and below the lane, one side per mutex
    // (the first the thread ever held below), so that two held at once
    // stay apart; the mutex's name is written at the start of each.
    function holdSide(l, label) {
        if (!l.holdLabels) {
            l.holdLabels = [...new Set(l.holds.map((h) => h.label))];
        }
        return l.holdLabels.indexOf(label) % 2 === 0 ? 1 : -1;
    }

    function stretchWords(it) {
        const { s, l, to } = it;
        let words = `${STRETCH_LOOKS[s.kind] || "waiting for"}${s.label ? ` ${s.label}` : ""}`;
        words += `, ${timeText(s.from)} to ${timeText(to)}${endingText(s, to)}`;
        return `${laneLabel(l.lane)}: ${words}`;
    }

    function drawStretch(it, r, k, yc, clip, last) {
        const { s, l, to } = it;
        const kind = s.kind;
        const x0 = x(s.from);
        const w = Math.max(1, x(to) - x0);
        let top = yc - 7;
        let h = 14;
        let side = 0;
        if (HOLD_KINDS.includes(kind)) {
            side = holdSide(l, s.label);
            h = 4;
            top = side > 0 ? yc + 7 : yc - 11;
        } else if (kind === "zombie") {
            top = yc - 5;
            h = 10;
        }
        // Only the part in the region: at a deep zoom a long stretch is
        // millions of pixels wide.
        const from = Math.max(x0, clip[0]);
        const right = Math.min(x0 + w, clip[1]);
        const span = Math.max(1, right - from);
        // One drawn of the kind on this side that reaches to within a pixel
        // of it takes it in: a shell's 20,000 waits one after another are
        // one bar until a zoom sets them apart.
        const key = `${kind}${side}`;
        const prev = last.get(key);
        if (prev && from <= prev.right + 1) {
            if (right > prev.right) {
                prev.right = right;
                for (const el of prev.els) {
                    el.setAttribute("width", Math.max(1, right - prev.from));
                }
            }
            prev.more += 1;
            prev.lastTo = Math.max(prev.lastTo, to);
            prev.els[0].setAttribute("data-more", `${prev.more} ${prev.lastTo}`);
            return;
        }
        const els = [svgEl("rect", { x: from, y: top, width: span, height: h, class: `stretch k-${kind}`, "data-key": `s:${r}:${k}` }, stretchLayer)];
        if (Object.hasOwn(STRETCH_HATCHES, kind)) {
            els.push(svgEl("rect", { x: from, y: top, width: span, height: h, fill: `url(#pat-${kind})`, class: "pattern" }, stretchLayer));
        }
        last.set(key, { from, right: from + span, els, more: 0, lastTo: to });
        const label = HOLD_KINDS.includes(kind) || ["lock_wait", "command", "join", "cond_wait", "sem_wait", "barrier_wait"].includes(kind) ? s.label : "";
        if (label && span > label.length * 7 + 6) {
            const ty = HOLD_KINDS.includes(kind) ? (top > yc ? top + 3 : top + 1) : yc + 4;
            const text = svgEl("text", { x: from + 2, y: ty, class: `stretch-label k-${kind}` }, stretchLayer);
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

    function drawMark(l, m, k, yc) {
        const shape = MARK_SHAPES[m.kind] || MARK_SHAPES.exit;
        const mg = svgEl("g", { class: `mark k-${m.kind}`, transform: `translate(${x(m.t)},${yc})`, role: "img", tabindex: 0, "data-key": `m:${l.row}:${k}` }, markLayer);
        svgEl("path", { d: shape.d, class: shape.stroke ? "stroke" : "fill" }, mg);
        const words = `${shape.name}${m.label ? ` ${m.label}` : ""} at ${timeText(m.t)}, ${laneLabel(l.lane)}`;
        mg.setAttribute("aria-label", words);
    }

    function drawArrow(i, ra, rb) {
        const a = arrows[i];
        const x1 = x(a.from_t);
        const y1 = y(ra);
        const x2 = x(a.to_t);
        const y2 = y(rb);
        // A bow when both ends are on one row or at one moment, so that
        // the arrow never hides under the row's own drawing.
        const bend = Math.abs(y2 - y1) < 1 ? -14 : 0;
        const d = bend ? `M${x1},${y1} Q${(x1 + x2) / 2},${y1 + bend * 2} ${x2},${y2}` : `M${x1},${y1} L${x2},${y2}`;
        const ag = svgEl("g", { class: `arrow k-${a.kind}${i === lit ? " hl" : ""}`, role: "button", tabindex: 0, "data-key": `a:${i}` }, arrowLayer);
        svgEl("path", { d, class: "hit" }, ag);
        svgEl("path", { d, class: "shaft", "marker-end": `url(#arr-${a.kind})` }, ag);
        const words = `${a.kind}${a.label ? ` ${a.label}` : ""} from ${a.from} at ${timeText(a.from_t)} to ${a.to} at ${timeText(a.to_t)}`;
        ag.setAttribute("aria-label", words);
        if (a.kind !== "fork" && a.label && Math.abs(x2 - x1) + Math.abs(y2 - y1) > 40) {
            const t = svgEl("text", { x: (x1 + x2) / 2 + 4, y: (y1 + y2) / 2 - 3 + bend, class: `arrow-label k-${a.kind}` }, ag);
            t.textContent = a.label;
        }
    }

    function drawLabel(r) {
        const row = rows.rows[r];
        const yc = y(r);
        let text;
        let title;
        let cls = "label";
        let expanded = null;
        const branch = row.depth > 0 ? "└ " : "";
        if (row.fold) {
            cls += " fold";
            text = `${branch}▸ ${row.label}`;
            title = `${row.label}, folded into this row: click to show them one by one`;
            expanded = "false";
        } else {
            const l = index.lanes[row.lane];
            const lane = l.lane;
            cls += lane.thread ? " thread" : "";
            cls += row.lane === found ? " found" : "";
            title = `${laneLabel(lane)} (${lane.how}), pid ${lane.pid}, parent ${lane.parent}`;
            if (rows.hasChildren(row.lane)) {
                const folded = rows.isCollapsed(row.lane);
                expanded = folded ? "false" : "true";
                title += folded ? ": click to show what is under it" : ": click to fold what is under it into one row";
                text = `${branch}${folded ? "▸" : "▾"} ${laneLabel(lane)}`;
            } else {
                text = `${branch}${laneLabel(lane)}`;
            }
        }
        cls += litRows.has(r) ? " hl" : "";
        const attrs = { class: cls, "data-row": r, "data-key": `l:${r}` };
        if (!row.fold) {
            attrs["data-tid"] = index.lanes[row.lane].lane.tid;
        }
        if (expanded !== null) {
            Object.assign(attrs, { role: "button", tabindex: 0, "aria-expanded": expanded });
        }
        const g = svgEl("g", attrs, labelLayer);
        // The whole row takes the pointer, band or not.
        svgEl("rect", { x: 0, y: yc - LANE_H / 2, width: LABEL_W, height: LANE_H, class: r % 2 === 1 ? "band" : "row-bg" }, g);
        if (!row.fold && row.lane === found) {
            svgEl("rect", { x: 0, y: yc - LANE_H / 2, width: LABEL_W, height: LANE_H, class: "found-band" }, g);
        }
        svgEl("text", { x: 6 + row.depth * 12, y: yc + 4 }, g).textContent = text;
        addTitle(g, title);
    }

    // One row's lifelines, stretches and marks from t0 to t1.
    function drawRow(r, t0, t1, clip) {
        const track = rows.trackOf(rows.rows[r]);
        const yc = y(r);
        for (const [lives, thread] of [[track.lives, false], [track.threadLives, true]]) {
            // Lives closer than a pixel are one line.
            let run = null;
            const flush = () => {
                if (run) {
                    svgEl("line", { x1: run[0], x2: run[1], y1: yc, y2: yc, class: `life${thread ? " thread" : ""}` }, life);
                }
            };
            for (const [a, b] of lives) {
                if (a > t1) {
                    break;
                }
                if (b < t0) {
                    continue;
                }
                const xa = Math.max(x(a), clip[0]);
                const xb = Math.min(x(b), clip[1]);
                if (run && xa <= run[1] + 1) {
                    run[1] = Math.max(run[1], xb);
                } else {
                    flush();
                    run = [xa, xb];
                }
            }
            flush();
        }
        const last = new Map();
        for (let k = firstAtOrAfter(track.reach, t0); k < track.stretches.length && track.from[k] <= t1; k += 1) {
            if (track.stretches[k].to >= t0) {
                drawStretch(track.stretches[k], r, k, yc, clip, last);
            }
        }
        // A mark reaches 7 pixels around its moment.
        const reach = 8 / pxPerSec;
        const lastX = new Map();
        const marks = track.marks;
        for (let k = firstAtOrAfter(track.markT, t0 - reach); k < marks.length && track.markT[k] <= t1 + reach; k += 1) {
            const { m, l, k: n } = marks[k];
            const mx = x(m.t);
            if (lastX.has(m.kind) && mx - lastX.get(m.kind) < MIN_GAP) {
                continue;
            }
            lastX.set(m.kind, mx);
            drawMark(l, m, n, yc);
        }
    }

    // The arrows with a part in the region: an end in its time and its
    // rows on either side of or within its rows.
    function drawArrows(r0, r1, t0, t1) {
        const upTo = countUpTo(arrowFrom, t1);
        const seen = new Set();
        for (let b = 0; b * ARROW_BLOCK < upTo; b += 1) {
            if (arrowBlockTo[b] < t0) {
                continue;
            }
            const stop = Math.min(upTo, (b + 1) * ARROW_BLOCK);
            for (let k = b * ARROW_BLOCK; k < stop; k += 1) {
                if (arrowTo[k] < t0) {
                    continue;
                }
                const i = arrowOrder[k];
                const ra = rows.rowOf[ends[i][0].row];
                const rb = rows.rowOf[ends[i][1].row];
                if (Math.max(ra, rb) < r0 || Math.min(ra, rb) > r1) {
                    continue;
                }
                const a = arrows[i];
                const key = `${a.kind} ${ra} ${rb} ${Math.round(x(a.from_t) / MIN_GAP)} ${Math.round(x(a.to_t) / MIN_GAP)}`;
                if (i !== lit && seen.has(key)) {
                    continue;
                }
                seen.add(key);
                drawArrow(i, ra, rb);
            }
        }
    }

    function drawTicks(clip) {
        ticks.replaceChildren();
        const step = niceStep(pxPerSec);
        const first = Math.max(0, Math.floor((clip[0] - PAD) / pxPerSec / step));
        for (let k = first; k * step <= index.tEnd + EPS && x(k * step) <= clip[1]; k += 1) {
            const t = k * step;
            svgEl("line", { x1: x(t), x2: x(t), y1: AXIS_H - 8, y2: AXIS_H, class: "tick" }, ticks);
            const label = svgEl("text", { x: x(t) + 3, y: AXIS_H - 12, class: "tick-label" }, ticks);
            label.textContent = tickText(t, step);
        }
    }

    // The part of the chart on the screen, in the chart's own pixels.
    function inView() {
        const top = scroller.scrollTop;
        const left = scroller.scrollLeft;
        const h = Math.max(LANE_H, (scroller.clientHeight || 600) - AXIS_H);
        const w = Math.max(200, (scroller.clientWidth || 1000) - LABEL_W);
        return { y0: top, y1: top + h, x0: left, x1: left + w };
    }

    function drawRegion(reg) {
        // A mark, an arrow or a label with the focus is drawn again with it.
        const active = document.activeElement;
        const focusKey = active && (chart.contains(active) || labels.contains(active)) ? active.getAttribute("data-key") : null;
        for (const g of [bands, life, stretchLayer, arrowLayer, markLayer, labelLayer]) {
            g.replaceChildren();
        }
        const r0 = Math.max(0, Math.floor((reg.y0 - PAD / 2) / LANE_H));
        const r1 = Math.min(rows.rows.length - 1, Math.floor((reg.y1 - PAD / 2) / LANE_H));
        const clip = [Math.max(0, reg.x0), Math.min(width, reg.x1)];
        const t0 = (clip[0] - PAD) / pxPerSec;
        const t1 = (clip[1] - PAD) / pxPerSec;
        for (let r = r0; r <= r1; r += 1) {
            if (r % 2 === 1) {
                svgEl("rect", { x: clip[0], y: y(r) - LANE_H / 2, width: clip[1] - clip[0], height: LANE_H, class: "band" }, bands);
            }
            drawRow(r, t0, t1, clip);
            drawLabel(r);
        }
        drawArrows(r0, r1, t0, t1);
        drawTicks(clip);
        if (focusKey) {
            const el = chart.querySelector(`[data-key="${focusKey}"]`) || labels.querySelector(`[data-key="${focusKey}"]`);
            if (el) {
                el.focus({ preventScroll: true });
            }
        }
    }

    // Draws the view and a view's worth around it, unless that is drawn.
    function redraw(force) {
        const v = inView();
        if (!force && drawn && v.y0 >= drawn.y0 && v.y1 <= drawn.y1 && v.x0 >= drawn.x0 && v.x1 <= drawn.x1) {
            return;
        }
        const dy = v.y1 - v.y0;
        const dx = v.x1 - v.x0;
        drawn = { y0: v.y0 - dy, y1: v.y1 + dy, x0: v.x0 - dx, x1: v.x1 + dx };
        drawRegion(drawn);
    }

    // The chart's size at this scale and with these rows.
    function layout() {
        height = Math.max(rows.rows.length, 1) * LANE_H + PAD;
        width = Math.ceil(x(index.tEnd) + PAD * 4);
        for (const el of [chart, grab]) {
            el.setAttribute("width", width);
            el.setAttribute("height", height);
        }
        cursorLine.setAttribute("y2", height);
        labels.setAttribute("height", height);
        axis.setAttribute("width", width);
        axisBg.setAttribute("width", width);
        moveCursor(cursorT);
    }

    function unhighlight() {
        lit = -1;
        litRows = new Set();
        rings.replaceChildren();
        for (const el of [...chart.querySelectorAll(".arrow.hl"), ...labels.querySelectorAll(".label.hl")]) {
            el.classList.remove("hl");
        }
    }

    function highlightArrow(i) {
        unhighlight();
        lit = i;
        const a = arrows[i];
        for (const [l, t] of [[ends[i][0], a.from_t], [ends[i][1], a.to_t]]) {
            const r = rows.rowOf[l.row];
            litRows.add(r);
            svgEl("circle", { cx: x(t), cy: y(r), r: 9, class: "end-ring" }, rings);
        }
        const el = chart.querySelector(`[data-key="a:${i}"]`);
        if (el) {
            el.classList.add("hl");
        }
        for (const r of litRows) {
            const label = labels.querySelector(`[data-row="${r}"]`);
            if (label) {
                label.classList.add("hl");
            }
        }
        callbacks.details(arrowDetails(a));
    }

    // The rows changed: what was lit may be elsewhere now.
    function refold() {
        unhighlight();
        layout();
        redraw(true);
    }

    function toggleRow(r) {
        const row = rows.rows[r];
        if (!row || !(row.fold ? rows.open(row) : rows.toggleLane(row.lane))) {
            return;
        }
        refold();
        const label = labels.querySelector(`[data-key="l:${r}"]`);
        if (label) {
            label.focus({ preventScroll: true });
        }
    }

    // Shows a lane, opening what folds it, and marks it found.
    function showLane(i) {
        rows.reveal(i);
        found = i;
        refold();
        const r = rows.rowOf[i];
        const v = inView();
        if (y(r) - LANE_H < v.y0 || y(r) + LANE_H > v.y1) {
            scroller.scrollTop = Math.max(0, y(r) - (v.y1 - v.y0) / 3);
        }
        const lane = index.lanes[i].lane;
        const end = lane.ended >= 0 ? lane.ended : index.tEnd;
        if (x(end) < v.x0 || x(lane.born) > v.x1) {
            scroller.scrollLeft = Math.max(0, x(lane.born) - (v.x1 - v.x0) / 10);
        }
        redraw(true);
        callbacks.details(laneDetails(index, index.lanes[i]));
    }

    function moveCursor(t) {
        cursorT = t;
        const cx = x(t);
        cursorLine.setAttribute("x1", cx);
        cursorLine.setAttribute("x2", cx);
        axisCursor.setAttribute("transform", `translate(${cx},${AXIS_H - 10})`);
        axis.setAttribute("aria-valuenow", t.toFixed(6));
        axis.setAttribute("aria-valuetext", timeText(t));
    }

    function visibleWidth() {
        return Math.max(200, scroller.clientWidth - LABEL_W - PAD * 5);
    }

    // A new scale: the chart's size, then where it is scrolled to, then
    // what is in view there.
    function rescale(scale, scrollLeft) {
        unhighlight();
        pxPerSec = scale;
        layout();
        scroller.scrollLeft = scrollLeft();
        redraw(true);
    }

    // The scale such that the whole run fits the view.
    function fit() {
        rescale(visibleWidth() / index.tEnd, () => 0);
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
        rescale(Math.min(maxScale(), Math.max(visibleWidth() / index.tEnd, visibleWidth() / (to - from))), () => Math.max(0, x(from) - PAD));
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
        rescale(next, () => Math.max(0, x(t) - screenX));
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

    // A mark's or an arrow's details when pointed at or given the focus.
    const detailsOf = (el) => {
        const [what, a, b] = el.getAttribute("data-key").split(":").map((v, k) => (k ? Number(v) : v));
        if (what === "m") {
            return markDetails(index.lanes[a], index.lanes[a].marks[b]);
        }
        return what === "a" ? arrowDetails(arrows[a]) : null;
    };
    // A tooltip is made the first time its element is pointed at.
    chart.addEventListener("pointerover", (ev) => {
        const el = ev.target.closest && ev.target.closest("[data-key]");
        if (!el || el.querySelector(":scope > title")) {
            return;
        }
        const [what, r, k] = el.getAttribute("data-key").split(":");
        let words = el.getAttribute("aria-label");
        if (what === "s") {
            words = stretchWords(rows.trackOf(rows.rows[Number(r)]).stretches[Number(k)]);
            const [more, to] = (el.getAttribute("data-more") || "0 0").split(" ").map(Number);
            if (more) {
                words += `; and ${more} more like it up to ${timeText(to)}, drawn as one at this scale`;
            }
        }
        addTitle(el, words);
    });
    const showDetails = (ev) => {
        const el = ev.target.closest && ev.target.closest(".mark, .arrow");
        const rowsOf = el && detailsOf(el);
        if (rowsOf) {
            callbacks.details(rowsOf);
        }
    };
    chart.addEventListener("pointerover", showDetails);
    chart.addEventListener("focusin", showDetails);
    const arrowIndex = (el) => Number(el.getAttribute("data-key").slice(2));
    chart.addEventListener("click", (ev) => {
        const a = ev.target.closest(".arrow");
        if (a) {
            highlightArrow(arrowIndex(a));
        } else {
            unhighlight();
        }
    });
    chart.addEventListener("keydown", (ev) => {
        const a = ev.target.closest(".arrow");
        if (a && (ev.key === "Enter" || ev.key === " ")) {
            ev.preventDefault();
            highlightArrow(arrowIndex(a));
        }
    });
    // A label folds or opens what is under it.
    labels.addEventListener("click", (ev) => {
        const g = ev.target.closest("[role=button]");
        if (g) {
            toggleRow(Number(g.getAttribute("data-row")));
        }
    });
    labels.addEventListener("keydown", (ev) => {
        const g = ev.target.closest("[role=button]");
        if (g && (ev.key === "Enter" || ev.key === " ")) {
            ev.preventDefault();
            toggleRow(Number(g.getAttribute("data-row")));
        }
    });
    scroller.addEventListener("dblclick", (ev) => {
        if (ev.target.closest("#labels")) {
            return;
        }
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
    // A scroll draws at the next frame what has come into view.
    let pending = false;
    const later = () => {
        if (!pending) {
            pending = true;
            requestAnimationFrame(() => {
                pending = false;
                redraw(false);
            });
        }
    };
    scroller.addEventListener("scroll", later, { passive: true });
    addEventListener("resize", later);

    return {
        fit,
        view,
        zoom,
        moveCursor,
        follow,
        showLane,
        // The legend wraps at the view's width.
        drawLegend: () => drawLegend(legend, index, Math.max(300, scroller.clientWidth || 900)),
        viewSpan: () => visibleWidth() / pxPerSec,
        scale: () => pxPerSec,
    };
}
