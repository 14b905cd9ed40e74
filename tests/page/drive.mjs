// Opens one replay page in a real headless Chromium and checks it as a user
// would see it: no console error, no network request, and with the cursor
// at given times the terminal pane and the process table as expected. It
// also exercises the controls (event steps, zoom, fit, a mark's details, an
// arrow's ends), measures the load-to-first-paint and per-step times,
// prints them, and takes a screenshot at a telling moment.
//
//   node drive.mjs --page PAGE.html [--expect EXPECT.json] [--shot OUT.png]
//                  [--shot-at T|line:N|text:WORDS] [--shot-view FROM,TO] [--quick 1]
//                  [--dark-shot OUT.png] [--report OUT.json]
//                  [--max-paint-ms MS] [--max-step-ms MS]
//   node drive.mjs --run RUN.json --pagegen PAGEGEN ...   (makes PAGE first)
//
// EXPECT: {"checks": [{"t": 1.5, "terminal": [lines], "table": [{"tid",
// "parent", "state", "held", "stateIn": [..], "notState"}], "processesOnly": bool}],
// "shot": 1.5, "shotView": [from, to], "threadsAt": {"t", "names"}, "title", "noElements"}. A check
// without "terminal" or "table" leaves that pane alone; a row without a
// field leaves that field alone. --quick 1 skips the controls' checks. Exit status 0 when every check held,
// 1 when one failed, 77 when no Chromium can be found (the test is then
// skipped, with the reason on standard error).

import { chromium } from "playwright-core";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { findChromium, browserFlags, leftovers, killAll } from "./browser.mjs";
import { pageData } from "./pagedata.mjs";

const SKIP = 77;

function parseArgs(argv) {
    const out = {};
    for (let i = 0; i < argv.length; i += 2) {
        if (!argv[i].startsWith("--") || i + 1 >= argv.length) {
            throw new Error(`bad argument ${argv[i]}`);
        }
        out[argv[i].slice(2)] = argv[i + 1];
    }
    return out;
}

const failures = [];
function check(ok, what) {
    if (!ok) {
        failures.push(what);
        console.log(`FAIL ${what}`);
    }
    return ok;
}

function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
}

function median(xs) {
    const s = xs.slice().sort((a, b) => a - b);
    return s.length ? s[Math.floor(s.length / 2)] : NaN;
}

// Through the URL's fragment, as a link to a moment would; the count makes
// every fragment new, so that going back to a time seen before moves too.
let fragments = 0;
async function cursorTo(page, t, view) {
    const before = await page.evaluate(() => Number(document.body.dataset.steps || 0));
    fragments += 1;
    const range = view ? `&from=${view[0]}&to=${view[1]}` : "";
    await page.evaluate(([time, n, r]) => {
        location.hash = `#t=${time}${r}&n=${n}`;
    }, [t, fragments, range]);
    await page.waitForFunction((n) => Number(document.body.dataset.steps || 0) > n, before);
}

async function readPanes(page) {
    return page.evaluate(() => {
        const lines = [...document.querySelectorAll("#terminal .line")];
        return {
            cursor: Number(document.body.dataset.cursor),
            terminal: lines.map((e) => e.firstChild.textContent),
            newest: lines.filter((e) => e.classList.contains("newest")).map((e) => Number(e.dataset.i)),
            table: [...document.querySelectorAll("#table tbody tr[data-tid]")].map((tr) => ({
                tid: Number(tr.dataset.tid),
                parent: Number(tr.dataset.parent),
                state: tr.dataset.state,
                held: tr.dataset.held,
                thread: tr.dataset.thread === "1",
                name: tr.children[1].textContent,
            })),
            events: [...document.querySelectorAll("#events li.now")].map((li) => li.textContent),
        };
    });
}

function compareTable(got, want, where) {
    const key = (r) => r.tid;
    const g = got.slice().sort((a, b) => key(a) - key(b));
    const w = want.slice().sort((a, b) => key(a) - key(b));
    check(same(g.map(key), w.map(key)), `${where}: tasks ${JSON.stringify(g.map(key))}, expected ${JSON.stringify(w.map(key))}`);
    for (const row of w) {
        const r = g.find((x) => x.tid === row.tid);
        if (!r) {
            continue;
        }
        for (const field of ["parent", "state", "held"]) {
            if (row[field] !== undefined) {
                check(r[field] === row[field], `${where}: ${row.tid} ${field} is ${JSON.stringify(r[field])}, expected ${JSON.stringify(row[field])}`);
            }
        }
        if (row.stateIn !== undefined) {
            check(row.stateIn.includes(r.state), `${where}: ${row.tid} is ${r.state}, expected one of ${row.stateIn.join(" ")}`);
        }
        if (row.notState !== undefined) {
            check(r.state !== row.notState, `${where}: ${row.tid} is ${r.state}`);
        }
    }
}

// Two frames: whatever a scroll or a click asked to be drawn is drawn.
async function settle(page) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// Only the cursor-step times, over the first few moments.
async function quickSteps(page, report) {
    await cursorTo(page, 0);
    const stepTimes = [];
    const workTimes = [];
    const steps = Math.min(12, (await page.evaluate(() => Number(document.body.dataset.moments))) - 1);
    for (let i = 0; i < steps; i += 1) {
        const before = await page.evaluate(() => Number(document.body.dataset.steps));
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction((n) => Number(document.body.dataset.steps) > n, before);
        stepTimes.push(await page.evaluate(() => Number(document.body.dataset.stepMs)));
        workTimes.push(await page.evaluate(() => Number(document.body.dataset.stepWorkMs)));
    }
    report.stepMedianMs = median(stepTimes);
    report.stepMaxMs = Math.max(...stepTimes);
    report.stepWorkMedianMs = median(workTimes);
    report.steps = stepTimes.length;
}

// The legend names every kind of mark, stretch and arrow the chart draws,
// and nothing else; every pattern and arrow head either of them asks for
// is defined in that very SVG. Live runs as well as the hand-made ones:
// a kind that the tracer makes and the page does not know shows here.
// The chart draws only what is in view: with the whole run fitted it is
// scrolled from its top row to its last, and what it drew on the way is
// what it draws.
async function checkLooks(page) {
    await page.click("#fit");
    const look = () => page.evaluate(() => {
        const kinds = (svg, sel) => [...new Set([...document.querySelectorAll(`#${svg} ${sel}`)].map((el) => [...el.classList].find((c) => c.startsWith("k-"))))].sort();
        const missing = [];
        for (const svg of ["chart", "legend"]) {
            for (const el of document.querySelectorAll(`#${svg} [fill^="url(#"], #${svg} [marker-end]`)) {
                const ref = /url\(#([^)]+)\)/.exec(el.getAttribute("fill") || el.getAttribute("marker-end"))[1];
                if (!document.querySelector(`#${svg} defs #${ref}`)) {
                    missing.push(`${svg}: ${ref}`);
                }
            }
        }
        const drawn = (svg) => ["g.mark", "rect.stretch", "g.arrow"].map((sel) => kinds(svg, sel));
        const scroller = document.getElementById("scroller");
        return { chart: drawn("chart"), legend: drawn("legend"), missing, bottom: scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1 };
    });
    const chart = [new Set(), new Set(), new Set()];
    const missing = new Set();
    let looks = null;
    for (let step = 0; step < 200; step += 1) {
        looks = await look();
        looks.chart.forEach((list, i) => list.forEach((k) => chart[i].add(k)));
        looks.missing.forEach((m) => missing.add(m));
        if (looks.bottom) {
            break;
        }
        await page.evaluate(() => {
            const scroller = document.getElementById("scroller");
            scroller.scrollTop += Math.max(100, scroller.clientHeight - 40);
        });
        await settle(page);
    }
    await page.evaluate(() => {
        document.getElementById("scroller").scrollTop = 0;
    });
    await settle(page);
    const drawn = chart.map((set) => [...set].sort());
    check(same(drawn, looks.legend), `the legend shows the kinds the chart draws: chart ${JSON.stringify(drawn)}, legend ${JSON.stringify(looks.legend)}`);
    check(missing.size === 0, `every pattern and arrow head is defined: missing ${JSON.stringify([...missing])}`);
}

async function exercise(page, report) {
    // Event steps from the start: each moves the cursor forward, and each
    // one's time up to the next frame is measured.
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await cursorTo(page, 0);
    const stepTimes = [];
    const workTimes = [];
    let last = -1;
    // From 0, every moment but the first is one step away.
    const steps = Math.min(60, (await page.evaluate(() => Number(document.body.dataset.moments))) - 1);
    for (let i = 0; i < steps; i += 1) {
        const before = await page.evaluate(() => Number(document.body.dataset.steps));
        await page.keyboard.press("ArrowRight");
        await page.waitForFunction((n) => Number(document.body.dataset.steps) > n, before);
        const { cursor, ms, work } = await page.evaluate(() => ({
            cursor: Number(document.body.dataset.cursor),
            ms: Number(document.body.dataset.stepMs),
            work: Number(document.body.dataset.stepWorkMs),
        }));
        check(cursor > last, `step ${i}: the cursor moved from ${last} to ${cursor}`);
        last = cursor;
        stepTimes.push(ms);
        workTimes.push(work);
    }
    const back = await page.evaluate(() => Number(document.body.dataset.steps));
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((n) => Number(document.body.dataset.steps) > n, back);
    const afterLeft = await page.evaluate(() => Number(document.body.dataset.cursor));
    check(afterLeft < last, `ArrowLeft went back (${afterLeft} < ${last})`);
    report.stepMedianMs = median(stepTimes);
    report.stepMaxMs = Math.max(...stepTimes);
    report.stepWorkMedianMs = median(workTimes);
    report.steps = stepTimes.length;

    // Zoom in, and double click fits the whole run again.
    const width = () => page.evaluate(() => Number(document.getElementById("chart").getAttribute("width")));
    const w0 = await width();
    await page.click("#zoom-in");
    const w1 = await width();
    check(w1 > w0 * 1.5, `zoom in widened the chart (${w0} to ${w1})`);
    await page.dblclick("#scroller", { position: { x: 600, y: 50 } });
    const w2 = await width();
    check(Math.abs(w2 - w0) < 2, `double click fit the run again (${w2}, first ${w0})`);

    // Dragging on the axis takes the cursor along to where the pointer is
    // let go: at 3/4 of the run's width with the run fitted.
    const box = await page.locator("#axis").boundingBox();
    const tEnd = await page.evaluate(() => Number(document.getElementById("axis").getAttribute("aria-valuemax")));
    const xAt = (t) => page.evaluate((time) => {
        const chart = document.getElementById("chart");
        const width = Number(chart.getAttribute("width"));
        const axis = document.getElementById("axis").getBoundingClientRect();
        // PAD + t * scale, the scale from the drawn width of the whole run.
        const pad = 16;
        return axis.left + pad + (time * (width - pad * 5)) / Number(document.getElementById("axis").getAttribute("aria-valuemax"));
    }, t);
    const y = box.y + box.height / 2;
    await page.mouse.move(await xAt(tEnd / 4), y);
    await page.mouse.down();
    await page.mouse.move(await xAt(tEnd / 2), y, { steps: 4 });
    await page.mouse.move(await xAt((3 * tEnd) / 4), y, { steps: 4 });
    await page.mouse.up();
    const dragged = await page.evaluate(() => Number(document.body.dataset.cursor));
    check(Math.abs(dragged - (3 * tEnd) / 4) < tEnd / 100, `a drag on the axis took the cursor to ${dragged}, expected about ${(3 * tEnd) / 4}`);

    // Playing at 4x moves the cursor with the clock, and pausing stops it;
    // a run too short to pause in plays to its end and stops there.
    await cursorTo(page, 0);
    await page.selectOption("#speed", "4");
    const cursorNow = () => page.evaluate(() => Number(document.body.dataset.cursor));
    if ((tEnd / 4) * 1000 < 400) {
        await page.click("#play");
        await page.waitForFunction(() => document.getElementById("play").getAttribute("aria-pressed") === "false");
        const end = await cursorNow();
        check(Math.abs(end - tEnd) < 1e-6, `4x play ran to the end (${end}, the end at ${tEnd})`);
    } else {
        const playFrom = Date.now();
        await page.click("#play");
        await page.waitForTimeout(100);
        await page.click("#play");
        const playedMs = Date.now() - playFrom;
        const played = await cursorNow();
        check(played > 0 && played <= (4 * playedMs) / 1000 + 1e-6, `4x play for ${playedMs} ms moved the cursor to ${played}`);
        await page.waitForTimeout(100);
        const still = await cursorNow();
        check(still === played, `pause holds the cursor (${played}, then ${still})`);
    }
    await page.selectOption("#speed", "1");

    // A mark's details on focus, to the microsecond.
    const marks = await page.locator("#chart .mark").count();
    if (marks > 0) {
        await page.locator("#chart .mark").first().focus();
        const details = await page.textContent("#details");
        check(/time\d+\.\d{6}s/.test(details.replace(/\s+/g, "")), `a mark's details give its time to the microsecond: ${details}`);
    }
    // ...and on hover: the last mark's details replace the first's.
    if (marks > 1) {
        await page.click("#fit");
        // The chart draws what comes into view at the next frame, and a
        // margin around it: the mark hovered is the last drawn in view
        // once that is done.
        await page.locator("#chart .mark").last().scrollIntoViewIfNeeded();
        await settle(page);
        const last = (await page.evaluateHandle(() => {
            const view = document.getElementById("scroller").getBoundingClientRect();
            const inView = [...document.querySelectorAll("#chart .mark")].filter((m) => {
                const r = m.getBoundingClientRect();
                return r.top >= view.top + 30 && r.bottom <= view.bottom && r.left >= view.left + 230 && r.right <= view.right;
            });
            return inView[inView.length - 1];
        })).asElement();
        await last.hover({ force: true });
        const label = await last.getAttribute("aria-label");
        const details = await page.textContent("#details");
        const time = /at (\d+\.\d{6}) s/.exec(label)[1];
        check(details.includes(time), `hovering the mark "${label}" shows its details: ${details}`);
    }
    // A label with tasks under it folds them into one row that counts
    // them (a click), and opens them again (Enter on that row); the table
    // stays as it was. The labels are drawn for the rows in view and a
    // margin: the lane folded is the first whose rows under it are all
    // drawn, with the view at the top.
    if ((await page.locator('#labels .label[aria-expanded="true"]').count()) > 0) {
        await page.click("#fit");
        await page.evaluate(() => {
            document.getElementById("scroller").scrollTop = 0;
        });
        await settle(page);
        const rowsNow = () => page.evaluate(() => [...document.querySelectorAll("#labels .label")].map((g) => ({
            row: Number(g.dataset.row),
            x: Number(g.querySelector("text").getAttribute("x")),
            text: g.querySelector("text").textContent,
            expanded: g.getAttribute("aria-expanded"),
        })));
        const before = new Map((await rowsNow()).map((r) => [r.row, r]));
        const lastDrawn = Math.max(...before.keys());
        const total = (Number(await page.getAttribute("#chart", "height")) - 16) / 24;
        let row = -1;
        let end = -1;
        for (const r of [...before.values()].filter((v) => v.expanded === "true").sort((p, q) => p.row - q.row)) {
            let e = r.row + 1;
            while (e <= lastDrawn && before.get(e).x > r.x) {
                e += 1;
            }
            if (e <= lastDrawn || e === total) {
                row = r.row;
                end = e;
                break;
            }
        }
        if (check(row >= 0, "a lane with tasks under it is drawn whole")) {
            const under = end - row - 1;
            const kids = [...before.values()].filter((r) => r.row > row && r.row < end && r.x === before.get(row).x + 12).length;
            const table = (await readPanes(page)).table;
            await page.locator(`#labels [data-row="${row}"]`).click();
            await settle(page);
            const folded = new Map((await rowsNow()).map((r) => [r.row, r]));
            const fold = folded.get(row + 1);
            check(fold && fold.text.includes(`▸ ${kids} `) && (under > kids) === fold.text.includes(" under them)") &&
                (end === total ? !folded.has(row + 2) : folded.get(row + 2).text === before.get(end).text),
            `a click on "${before.get(row).text}" folds its ${under} tasks into one row: ${JSON.stringify([...folded.values()].map((r) => r.text))}`);
            check(same((await readPanes(page)).table, table), "folding leaves the table as it was");
            await page.locator(`#labels [data-row="${row + 1}"]`).focus();
            await page.keyboard.press("Enter");
            await settle(page);
            const opened = new Map((await rowsNow()).map((r) => [r.row, r]));
            check([...before.keys()].every((r) => opened.has(r) && opened.get(r).text === before.get(r).text),
                `Enter on the folded row opens it again: ${JSON.stringify([...opened.values()].map((r) => r.text))}`);
        }
    }

    // An arrow's ends, on click and on Enter.
    const arrows = await page.locator("#chart .arrow").count();
    if (arrows > 0) {
        const lit = () => page.evaluate(() => ({
            arrows: document.querySelectorAll("#chart .arrow.hl").length,
            rings: document.querySelectorAll("#chart .end-ring").length,
        }));
        await page.locator("#chart .arrow").last().dispatchEvent("click");
        const clicked = await lit();
        check(clicked.arrows === 1 && clicked.rings === 2, `a click on an arrow lights it and both its ends: ${JSON.stringify(clicked)}`);
        await page.locator("#chart .arrow").first().focus();
        await page.keyboard.press("Enter");
        const entered = await lit();
        check(entered.arrows === 1 && entered.rings === 2, `Enter on another arrow lights it alone with its ends: ${JSON.stringify(entered)}`);
    }
}

async function main() {
    const args = parseArgs(process.argv.slice(2));
    const browserPath = findChromium();
    if (!browserPath) {
        console.error("SKIPPED: no Chromium found (install Debian's chromium, or set PROC_VISIBLE_CHROMIUM to a Chromium or Chrome binary)");
        return SKIP;
    }
    if (args.run) {
        execFileSync(args.pagegen, [args.run, args.page], { stdio: "inherit" });
    }
    const expect = args.expect ? JSON.parse(fs.readFileSync(args.expect, "utf8")) : {};
    // A time, or line:N, the moment the N-th line reached the terminal
    // (line:-1 the last), or text:WORDS, the first line holding them: the
    // run's own timing decides those.
    if (args["shot-at"] !== undefined) {
        expect.shot = args["shot-at"];
    }
    if (args["shot-view"] !== undefined) {
        expect.shotView = args["shot-view"].split(",").map(Number);
    }
    const pageUrl = pathToFileURL(path.resolve(args.page)).href;
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "page-test-"));
    const report = { page: args.page };
    let context = null;
    const watchdog = setTimeout(() => {
        console.log("FAIL the browser check took longer than 45 s");
        killAll(profile);
        process.exit(1);
    }, 45000);
    try {
        context = await chromium.launchPersistentContext(profile, {
            executablePath: browserPath,
            headless: true,
            args: browserFlags(),
            // The sandbox cannot start as root; anyone else keeps it.
            chromiumSandbox: process.getuid() !== 0,
            viewport: { width: 1400, height: 1000 },
            colorScheme: "light",
        });
        const page = context.pages()[0] || (await context.newPage());
        page.setDefaultTimeout(10000);
        const errors = [];
        const requests = [];
        page.on("console", (m) => {
            if (m.type() === "error" || m.type() === "warning") {
                errors.push(`console ${m.type()}: ${m.text()}`);
            }
        });
        page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
        context.on("request", (r) => {
            if (r.url() !== pageUrl && !r.url().startsWith(`${pageUrl}#`)) {
                requests.push(r.url());
            }
        });
        const began = Date.now();
        await page.goto(pageUrl);
        await page.waitForFunction(() => document.body.dataset.ready === "1", null, { timeout: 20000 });
        report.wallLoadMs = Date.now() - began;
        Object.assign(report, await page.evaluate(() => {
            const fcp = performance.getEntriesByName("first-contentful-paint")[0];
            return {
                firstPaintMs: Number(document.body.dataset.firstPaintMs),
                firstContentfulPaintMs: fcp ? fcp.startTime : null,
                lanes: document.querySelectorAll("#labels .label").length,
                marks: document.querySelectorAll("#chart .mark").length,
                title: document.title,
            };
        }));

        for (const c of expect.checks || []) {
            await cursorTo(page, c.t);
            const got = await readPanes(page);
            const where = `at ${c.t} s`;
            check(Math.abs(got.cursor - c.t) < 1e-6, `${where}: the cursor is at ${got.cursor}`);
            if (c.terminal) {
                check(same(got.terminal, c.terminal), `${where}: terminal\n${JSON.stringify(got.terminal, null, 1)}\nexpected\n${JSON.stringify(c.terminal, null, 1)}`);
                const n = c.terminal.length;
                check(same(got.newest, n ? [n - 1] : []), `${where}: the newest line marked is ${JSON.stringify(got.newest)}`);
            }
            if (c.table) {
                compareTable(c.processesOnly ? got.table.filter((r) => !r.thread) : got.table, c.table, where);
            }
            if (c.events) {
                check(c.events.every((e) => got.events.some((g) => g.includes(e))), `${where}: events ${JSON.stringify(got.events)}, expected ${JSON.stringify(c.events)}`);
            }
        }
        if (expect.threadsAt) {
            await cursorTo(page, expect.threadsAt.t);
            const names = (await readPanes(page)).table.filter((r) => r.thread).map((r) => r.name).sort();
            check(same(names, expect.threadsAt.names.slice().sort()), `threads at ${expect.threadsAt.t} s: ${JSON.stringify(names)}`);
        }
        if (expect.title !== undefined) {
            check(report.title === expect.title, `the title reads ${JSON.stringify(report.title)}`);
        }
        if (expect.noElements) {
            const found = await page.evaluate((sel) => document.querySelectorAll(sel).length, expect.noElements);
            check(found === 0, `no element matches ${expect.noElements} (found ${found})`);
        }

        // The controls are the same on every page: a live run's check
        // (--quick) leaves them to the hand-made runs' checks.
        // A run with nothing in it (a program that never started) has no
        // moment to step to and no time to drag or play through.
        const moments = await page.evaluate(() => Number(document.body.dataset.moments));
        await checkLooks(page);
        if (moments < 2) {
            report.steps = 0;
        } else if (args.quick) {
            await quickSteps(page, report);
        } else {
            await exercise(page, report);
        }

        if (args.shot) {
            await page.click("#fit");
            let at = expect.shot !== undefined ? expect.shot : 0;
            const line = /^line:(-?\d+)$/.exec(String(at));
            const text = /^text:(.+)$/.exec(String(at));
            if (text || line) {
                // The run's lines as the page reads them.
                const lines = pageData(fs.readFileSync(args.page, "utf8")).model.lines.slice().sort((a, b) => a.t - b.t);
                if (text) {
                    const found = lines.find((l) => l.text.includes(text[1]));
                    at = found ? found.t : 0;
                } else {
                    const n = Number(line[1]);
                    const i = n < 0 ? lines.length + n : n - 1;
                    at = lines.length ? lines[Math.max(0, Math.min(lines.length - 1, i))].t : 0;
                }
            }
            await cursorTo(page, Number(at), expect.shotView);
            await page.screenshot({ path: args.shot, fullPage: true });
            report.shot = args.shot;
        }
        if (args["dark-shot"]) {
            await page.emulateMedia({ colorScheme: "dark" });
            await page.screenshot({ path: args["dark-shot"], fullPage: true });
        }
        check(errors.length === 0, `no console error: ${JSON.stringify(errors)}`);
        check(requests.length === 0, `no network request: ${JSON.stringify(requests)}`);
    } finally {
        clearTimeout(watchdog);
        if (context) {
            await context.close().catch(() => {});
        }
        // Nothing of the browser may outlive the check.
        const left = leftovers(profile);
        if (left.length) {
            killAll(profile);
            check(false, `browser processes left after closing: ${left.join(" ")}`);
        }
        fs.rmSync(profile, { recursive: true, force: true });
    }
    console.log(`page ${path.basename(args.page)}: ${report.lanes} lanes, ${report.marks} marks; ` +
        `first paint ${report.firstPaintMs} ms after navigation (first contentful paint ${report.firstContentfulPaintMs} ms, ` +
        `page ready ${report.wallLoadMs} ms on the wall); cursor step to the next frame median ${report.stepMedianMs} ms, max ${report.stepMaxMs} ms ` +
        `(the script's own part median ${report.stepWorkMedianMs} ms) over ${report.steps} steps`);
    // Bounds far above the figures measured here, so that only a page that
    // has become slow in kind (a pass over the whole run per step, say)
    // fails them on a busy machine; the figures themselves are printed.
    if (args["max-paint-ms"]) {
        check(report.firstPaintMs <= Number(args["max-paint-ms"]), `first paint after ${report.firstPaintMs} ms, at most ${args["max-paint-ms"]}`);
    }
    if (args["max-step-ms"]) {
        check(report.stepMedianMs <= Number(args["max-step-ms"]), `cursor step median ${report.stepMedianMs} ms, at most ${args["max-step-ms"]}`);
    }
    if (args.report) {
        fs.writeFileSync(args.report, `${JSON.stringify(report, null, 1)}\n`);
    }
    return failures.length ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
    console.log(`FAIL ${e.stack || e}`);
    process.exit(1);
});
