// The panes beside the timeline, all as they stood at the cursor's time:
// the terminal (exactly the lines that had arrived by then, the newest
// marked), the process table (every task there then, its parent, its state
// and the mutexes it held) and the story's lines up to that moment. Every
// text of the run goes in as a text node: the program's output and its
// arguments are shown, never read as markup.

/* global countUpTo, stateAt, parentAt, timeText, EPS */
/* exported makePanes */

const EVENTS_SHOWN = 12;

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
    const { terminal, terminalCount, tableBody, tableCount, events, details } = elements;

    // One element per line, made once; a cursor move adds or takes away
    // only the lines between the old and the new time.
    const lineEls = index.lines.map((line, i) => {
        const e = el("span", {
            class: `line${line.fd === 2 ? " err" : ""}`,
            "data-i": i,
            "data-t": line.t.toFixed(6),
            "data-writer": line.writer_pid || line.writer,
            title: `${timeText(line.t)}, ${line.writer_name || ""} ${line.writer_pid || line.writer}${line.fd === 2 ? ", standard error" : ""}`,
        });
        e.append(document.createTextNode(line.text), document.createTextNode("\n"));
        return e;
    });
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
                frag.appendChild(lineEls[i]);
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

    function showTable(t) {
        const rows = document.createDocumentFragment();
        let count = 0;
        for (const l of index.lanes) {
            const s = stateAt(l, t);
            if (!s) {
                continue;
            }
            count += 1;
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
            tr.appendChild(el("td", { class: "state" }, s.text));
            tr.appendChild(el("td", {}, s.held.join(", ")));
            rows.appendChild(tr);
        }
        tableBody.replaceChildren(rows);
        tableCount.textContent = `(${count} at ${timeText(t)})`;
    }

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
