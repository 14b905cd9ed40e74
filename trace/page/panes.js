// The panes beside the timeline, all as they stood at the cursor's time:
// the terminal (exactly the lines that had arrived by then, the newest
// marked), the process table (every task there then, its parent, its state
// and the mutexes it held) and the story's lines up to that moment. Every
// text of the run goes in as a text node: the program's output and its
// arguments are shown, never read as markup.
//
// The tasks there at the cursor come from the index of lives (aliveAt),
// not from asking every task. A run with more than TABLE_ALL of them at
// once lists them in a scrolled box of fixed-height rows that holds only
// the rows in view and a margin, with spacers for the rest, so that a
// step among 20,000 sleeping children makes a few dozen rows.

/* global countUpTo, aliveAt, stateAt, parentAt, timeText, EPS */
/* exported makePanes */

const EVENTS_SHOWN = 12;
const TABLE_ALL = 300;
const TABLE_MARGIN = 20;

function el(name, attrs, text) {
    const e = document.createElement(name);
    for (const [k, v] of Object.entries(attrs || {})) {
        e.setAttribute(k, v);
    }
    if (text !== undefined) {
        e.textContent = text;
    }
    return e;
}

function makePanes(index, elements) {
    const { terminal, terminalCount, tableBox, tableBody, tableCount, events, details } = elements;

    // One element per line, made the first time it is shown; a cursor
    // move adds or takes away only the lines between the old and the new
    // time.
    const lineEls = new Array(index.lines.length).fill(null);
    const makeLine = (i) => {
        const line = index.lines[i];
        const e = el("span", {
            class: `line${line.fd === 2 ? " err" : ""}`,
            "data-i": i,
            "data-t": line.t.toFixed(6),
            "data-writer": line.writer_pid || line.writer,
            title: `${timeText(line.t)}, ${line.writer_name || ""} ${line.writer_pid || line.writer}${line.fd === 2 ? ", standard error" : ""}`,
        });
        e.append(document.createTextNode(line.text), document.createTextNode("\n"));
        return e;
    };
    const lineEl = (i) => lineEls[i] || (lineEls[i] = makeLine(i));
    let shownLines = 0;

    function showTerminal(t) {
        const n = countUpTo(index.lineTimes, t);
        if (shownLines > 0 && shownLines <= lineEls.length) {
            lineEls[shownLines - 1].classList.remove("newest");
            lineEls[shownLines - 1].removeAttribute("aria-current");
        }
        if (n > shownLines) {
            const frag = document.createDocumentFragment();
            for (let i = shownLines; i < n; i += 1) {
                frag.appendChild(lineEl(i));
            }
            terminal.appendChild(frag);
        } else {
            for (let i = shownLines - 1; i >= n; i -= 1) {
                lineEls[i].remove();
            }
        }
        shownLines = n;
        if (n > 0) {
            lineEls[n - 1].classList.add("newest");
            lineEls[n - 1].setAttribute("aria-current", "true");
            terminal.scrollTop = terminal.scrollHeight;
        }
        // A run whose output went into a file or a pipe: these are its lines.
        const where = index.model.output_to ? `, the run's output went into ${index.model.output_to}, not to a terminal` : "";
        terminalCount.textContent = `(${n} of ${lineEls.length} lines${where})`;
    }

    function tableRow(l, t) {
        const s = stateAt(l, t);
        const lane = l.lane;
        const parent = parentAt(l, t);
        const tr = el("tr", {
            "data-tid": lane.tid,
            "data-pid": lane.pid,
            "data-thread": lane.thread ? "1" : "0",
            "data-parent": lane.thread ? lane.creator : parent.pid,
            "data-state": s.key,
            "data-held": s.held.join(" "),
            class: `st-${s.key}`,
        });
        const id = lane.thread ? `${lane.tid} (thread of ${lane.pid})` : String(lane.tid);
        tr.appendChild(el("td", {}, id));
        const name = el("td", {}, lane.name);
        name.style.paddingLeft = `${0.4 + lane.depth * 0.8}em`;
        tr.appendChild(name);
        // The run's first process was started by tracetree, whose id
        // the run does not record.
        let parentText = `${parent.pid}${parent.name ? ` (${parent.name}, adopted)` : ""}`;
        if (lane.thread) {
            parentText = `${lane.creator}`;
        } else if (!parent.pid) {
            parentText = "tracetree";
        }
        tr.appendChild(el("td", {}, parentText));
        tr.appendChild(el("td", { class: "state", title: s.text }, s.text));
        tr.appendChild(el("td", {}, s.held.join(", ")));
        return tr;
    }

    // The table's rows at one moment: every task there then, in lane
    // order, and in a windowed table the part of them that is drawn.
    const windowed = index.lives.most > TABLE_ALL;
    if (windowed) {
        tableBox.classList.add("windowed");
    }
    let alive = new Int32Array(0);
    let tableT = 0;
    let rowH = 0;
    let shownRows = [0, 0];

    function spacer(px) {
        const tr = el("tr", { class: "spacer", "aria-hidden": "true" });
        const td = el("td", { colspan: "5" });
        td.style.height = `${px}px`;
        tr.appendChild(td);
        return tr;
    }

    function fillTable() {
        const n = alive.length;
        let from = 0;
        let to = n;
        const h = rowH || 24;
        if (windowed) {
            const top = tableBox.scrollTop;
            const seen = tableBox.clientHeight || 400;
            from = Math.max(0, Math.min(n, Math.floor(top / h)) - TABLE_MARGIN);
            to = Math.min(n, Math.ceil((top + seen) / h) + TABLE_MARGIN);
        }
        const rows = document.createDocumentFragment();
        if (windowed && from > 0) {
            rows.appendChild(spacer(from * h));
        }
        for (let k = from; k < to; k += 1) {
            const tr = tableRow(index.lanes[alive[k]], tableT);
            tr.setAttribute("data-i", k);
            rows.appendChild(tr);
        }
        if (windowed && to < n) {
            rows.appendChild(spacer((n - to) * h));
        }
        tableBody.replaceChildren(rows);
        shownRows = [from, to];
        // The rows' height, once one is there to measure: the spacers
        // stand for that many rows each.
        if (windowed && !rowH && to > from) {
            const first = tableBody.querySelector("tr[data-tid]");
            rowH = first ? first.getBoundingClientRect().height || 24 : 24;
            if (Math.abs(rowH - h) > 0.5) {
                fillTable();
            }
        }
    }

    function showTable(t) {
        alive = aliveAt(index, t);
        tableT = t;
        fillTable();
        tableCount.textContent = `(${alive.length} at ${timeText(t)})`;
    }

    // A scroll of a windowed table draws the rows come into view.
    let pending = false;
    tableBox.addEventListener("scroll", () => {
        if (!windowed || pending) {
            return;
        }
        pending = true;
        requestAnimationFrame(() => {
            pending = false;
            const h = rowH || 24;
            const first = Math.floor(tableBox.scrollTop / h);
            const last = Math.ceil((tableBox.scrollTop + tableBox.clientHeight) / h);
            if ((first < shownRows[0] && shownRows[0] > 0) || (last > shownRows[1] && shownRows[1] < alive.length)) {
                fillTable();
            }
        });
    }, { passive: true });

    function showEvents(t) {
        const n = countUpTo(index.storyTimes, t);
        const from = Math.max(0, n - EVENTS_SHOWN);
        const latest = n > 0 ? index.storyTimes[n - 1] : -1;
        const items = document.createDocumentFragment();
        for (let i = from; i < n; i += 1) {
            const s = index.story[i];
            const now = Math.abs(s.t - latest) <= EPS;
            const li = el("li", { class: now ? "now" : "", "data-t": s.t.toFixed(6) });
            if (now) {
                li.setAttribute("aria-current", "true");
            }
            li.appendChild(el("span", { class: "time" }, `${s.t.toFixed(6)} s`));
            li.appendChild(document.createTextNode(` ${s.text}`));
            items.appendChild(li);
        }
        events.replaceChildren(items);
    }

    return {
        show(t) {
            showTerminal(t);
            showTable(t);
            showEvents(t);
        },
        details(rows) {
            const dl = el("dl");
            for (const [k, v] of rows) {
                dl.appendChild(el("dt", {}, k));
                dl.appendChild(el("dd", {}, v));
            }
            details.replaceChildren(dl);
        },
    };
}
