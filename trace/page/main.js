// Wiring: reads the run, draws it, and moves the cursor on every input:
// buttons, keys, pointer, the URL's fragment (#t=1.5 opens the page at
// 1.5 s, and #t=1.5&from=1&to=2 shows that second) and playback at 0.25,
// 1 or 4 times real speed; and the find box, which shows a process or a
// thread by its name or its id. It also measures itself: the time from the start of loading to the first paint of the
// drawn run, and the time of each cursor move up to the next frame, kept
// in data attributes of the body for whoever wants to read them.

/* global readRun, indexRun, countUpTo, timeText, makeRows, makeTimeline, makePanes, EPS */

function byId(id) {
    return document.getElementById(id);
}

function start() {
    const body = document.body;
    const began = performance.now();
    const run = readRun(document);
    const read = performance.now();
    const index = indexRun(run);
    const indexed = performance.now();
    const model = index.model;

    byId("title").textContent = model.title || "tracetree replay";
    const processes = model.lanes.filter((l) => !l.thread).length;
    const threads = model.lanes.length - processes;
    byId("summary").textContent =
        `${processes} process${processes === 1 ? "" : "es"}` +
        (threads ? `, ${threads} thread${threads === 1 ? "" : "s"}` : "") +
        `, ${timeText(model.t_end)}, exit status ${model.status}` +
        (model.adopter ? `; orphans go to ${model.adopter_name || "the adopter"} ${model.adopter}` : "");

    let cursor = 0;
    let steps = 0;
    let pendingStep = null;

    const panes = makePanes(index, {
        terminal: byId("terminal"),
        terminalCount: byId("terminal-count"),
        tableBox: byId("table-box"),
        tableBody: byId("table").tBodies[0],
        tableCount: byId("table-count"),
        events: byId("events"),
        details: byId("details"),
    });
    const clock = byId("clock");

    function seek(t, follow) {
        const began = performance.now();
        cursor = Math.min(index.tEnd, Math.max(0, t));
        timeline.moveCursor(cursor);
        if (follow) {
            timeline.follow();
        }
        panes.show(cursor);
        clock.textContent = timeText(cursor);
        body.dataset.cursor = cursor.toFixed(6);
        // The script's own share of the step, before layout and paint.
        body.dataset.stepWorkMs = (performance.now() - began).toFixed(2);
        // The step counts until the browser has painted its result.
        if (pendingStep === null) {
            pendingStep = began;
            requestAnimationFrame(() => {
                setTimeout(() => {
                    steps += 1;
                    body.dataset.stepMs = (performance.now() - pendingStep).toFixed(2);
                    body.dataset.steps = String(steps);
                    pendingStep = null;
                }, 0);
            });
        }
    }

    const rows = makeRows(index);
    const timeline = makeTimeline(index, rows, {
        scroller: byId("scroller"),
        axis: byId("axis"),
        labels: byId("labels"),
        chart: byId("chart"),
        legend: byId("legend"),
    }, {
        seek: (t) => seek(t, false),
        details: (rows) => panes.details(rows),
    });

    function step(direction) {
        const times = index.times;
        const n = countUpTo(times, cursor);
        if (direction > 0) {
            // The first moment after the cursor.
            if (n < times.length) {
                seek(times[n], true);
            }
        } else {
            let i = n - 1;
            while (i >= 0 && times[i] >= cursor - EPS) {
                i -= 1;
            }
            seek(i >= 0 ? times[i] : 0, true);
        }
    }

    // Playback: the cursor moves with the clock, times the speed.
    let playing = false;
    let last = 0;
    const playButton = byId("play");
    function frame(now) {
        if (!playing) {
            return;
        }
        const speed = Number(byId("speed").value);
        const next = cursor + ((now - last) / 1000) * speed;
        last = now;
        seek(next, true);
        if (next >= index.tEnd) {
            setPlaying(false);
            return;
        }
        requestAnimationFrame(frame);
    }
    function setPlaying(on) {
        playing = on;
        playButton.textContent = on ? "Pause" : "Play";
        playButton.setAttribute("aria-pressed", on ? "true" : "false");
        if (on) {
            if (cursor >= index.tEnd - EPS) {
                seek(0, true);
            }
            last = performance.now();
            requestAnimationFrame(frame);
        }
    }

    // Finding: a number is a tid (those first) or a pid, anything else a
    // part of a name the task ever had; Enter goes to the next one found,
    // Shift+Enter to the one before.
    const findInput = byId("find");
    const findResult = byId("find-result");
    let found = { query: null, lanes: [], at: -1 };
    function lanesMatching(query) {
        const q = query.trim();
        if (!q) {
            return [];
        }
        if (/^\d+$/.test(q)) {
            const id = Number(q);
            const byTid = index.lanes.filter((l) => l.lane.tid === id);
            return byTid.concat(index.lanes.filter((l) => l.lane.pid === id && l.lane.tid !== id)).map((l) => l.row);
        }
        const words = q.toLowerCase();
        return index.lanes.filter((l) => l.lane.names.concat(l.lane.name).some((name) => name.toLowerCase().includes(words))).map((l) => l.row);
    }
    function findNext(direction) {
        if (found.query !== findInput.value) {
            found = { query: findInput.value, lanes: lanesMatching(findInput.value), at: direction > 0 ? -1 : 0 };
        }
        const n = found.lanes.length;
        if (!n) {
            findResult.textContent = found.query.trim() ? "no process or thread has that name or id" : "";
            return;
        }
        found.at = (found.at + direction + n) % n;
        timeline.showLane(found.lanes[found.at]);
        findResult.textContent = `${found.at + 1} of ${n}`;
    }
    findInput.addEventListener("keydown", (ev) => {
        if (ev.key === "Enter") {
            ev.preventDefault();
            findNext(ev.shiftKey ? -1 : 1);
        }
    });
    byId("find-next").addEventListener("click", () => findNext(1));

    playButton.addEventListener("click", () => setPlaying(!playing));
    byId("prev").addEventListener("click", () => step(-1));
    byId("next").addEventListener("click", () => step(1));
    byId("zoom-in").addEventListener("click", () => timeline.zoom(2));
    byId("zoom-out").addEventListener("click", () => timeline.zoom(0.5));
    byId("fit").addEventListener("click", () => timeline.fit());

    document.addEventListener("keydown", (ev) => {
        if (ev.altKey || ev.metaKey || ev.ctrlKey) {
            return;
        }
        const target = ev.target;
        if (target instanceof HTMLSelectElement || target instanceof HTMLInputElement) {
            return;
        }
        const onControl = target instanceof HTMLButtonElement || (target.closest && target.closest(".arrow, [role=button]"));
        switch (ev.key) {
            case "ArrowRight":
            case "ArrowLeft": {
                const dir = ev.key === "ArrowRight" ? 1 : -1;
                if (ev.shiftKey) {
                    seek(cursor + (dir * timeline.viewSpan()) / 10, true);
                } else {
                    step(dir);
                }
                break;
            }
            case "Home":
                seek(0, true);
                break;
            case "End":
                seek(index.tEnd, true);
                break;
            case " ":
                if (onControl) {
                    return;
                }
                setPlaying(!playing);
                break;
            case "+":
            case "=":
                timeline.zoom(2);
                break;
            case "-":
                timeline.zoom(0.5);
                break;
            case "0":
                timeline.fit();
                break;
            default:
                return;
        }
        ev.preventDefault();
    });

    // #t=1.5 puts the cursor at 1.5 s; &from=1&to=2 shows that second
    // across the view.
    function fromFragment() {
        const value = (name) => {
            const m = new RegExp(`(?:^#|&)${name}=([0-9.]+)`).exec(location.hash);
            return m ? Number(m[1]) : null;
        };
        const from = value("from");
        const to = value("to");
        if (from !== null && to !== null) {
            timeline.view(from, to);
        }
        const t = value("t");
        if (t !== null) {
            seek(t, from === null);
        }
    }
    window.addEventListener("hashchange", fromFragment);
    addEventListener("resize", () => timeline.drawLegend());

    body.dataset.moments = String(index.times.length);
    timeline.fit();
    timeline.drawLegend();
    seek(0, false);
    fromFragment();
    // Where the opening's time goes: the script's start (after the page's
    // parsing), reading the data, sorting it, drawing what is in view.
    body.dataset.openMs = [began, read - began, indexed - read, performance.now() - indexed].map((v) => v.toFixed(1)).join(" ");
    // The run is drawn: the first frame after this is its first paint.
    requestAnimationFrame(() => {
        setTimeout(() => {
            body.dataset.firstPaintMs = performance.now().toFixed(1);
            body.dataset.ready = "1";
        }, 0);
    });
}

start();
