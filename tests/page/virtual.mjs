// The page of a big run (bigrun.mjs with thousands of processes) in a real
// headless Chromium: it draws only what is in view, and what it draws is
// right. The rows in view are drawn, each the lane it stands for, and rows
// far from the view are not; a large sibling group starts folded into one
// row with its count, a label's click folds and opens, the find box opens
// what hides a task and shows it; with a stretch of time zoomed into, the
// marks drawn are those of that time; and at any moment the cursor, the
// terminal and the process table (a window of rows among thousands) are
// what the run's schedule says.
//
//   node virtual.mjs --run RUN.json --page PAGE.html --expect EXPECT.json [--shot OUT.png]
//                    [--part views|finds]
//
// A part takes the checks in two halves, each in a browser of its own, so
// that the suite runs them side by side: "views" (opened, a group opened
// and scrolled through, a zoom, the schedule's moments) and "finds" (the
// find box by tid and by name, the root folded and opened). Without it,
// both, one after the other, in one browser.
//
// Exit status 0 when every check held, 1 when one failed, 77 when no
// Chromium can be found.

import { chromium } from "playwright-core";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { findChromium, browserFlags, leftovers, killAll } from "./browser.mjs";

const SKIP = 77;
const LANE_H = 24;
const PAD = 16;

const failures = [];
function check(ok, what) {
    if (!ok) {
        failures.push(what);
        console.log(`FAIL ${what}`);
    }
    return ok;
}

function parseArgs(argv) {
    const out = {};
    for (let i = 0; i + 1 < argv.length; i += 2) {
        out[argv[i].replace(/^--/, "")] = argv[i + 1];
    }
    return out;
}

async function settle(page) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

let fragments = 0;
async function cursorTo(page, t, view) {
    const before = await page.evaluate(() => Number(document.body.dataset.steps || 0));
    fragments += 1;
    const range = view ? `&from=${view[0]}&to=${view[1]}` : "";
    await page.evaluate(([time, n, r]) => {
        location.hash = `#t=${time}${r}&n=${n}`;
    }, [t, fragments, range]);
    await page.waitForFunction((n) => Number(document.body.dataset.steps || 0) > n, before);
    await settle(page);
}

// What the timeline has drawn: its labels by row, the rows of its
// lifelines, the scroller's place and the rows in view.
function drawnRows(page) {
    return page.evaluate(([laneH, pad]) => {
        const scroller = document.getElementById("scroller");
        const chart = document.getElementById("chart");
        const top = scroller.scrollTop;
        const seen = scroller.clientHeight - 30;
        const labels = [...document.querySelectorAll("#labels .label")].map((g) => ({
            row: Number(g.dataset.row),
            tid: g.dataset.tid ? Number(g.dataset.tid) : null,
            text: g.querySelector("text").textContent,
            cls: g.getAttribute("class"),
        }));
        const lifeRows = [...new Set([...chart.querySelectorAll(".life")].map((l) => Math.round((Number(l.getAttribute("y1")) - laneH / 2 - pad / 2) / laneH)))];
        return {
            labels,
            lifeRows,
            height: Number(chart.getAttribute("height")),
            firstInView: Math.max(0, Math.ceil((top - pad / 2) / laneH)),
            lastInView: Math.floor((top + seen - pad / 2) / laneH) - 1,
            viewRows: Math.floor(seen / laneH),
        };
    }, [LANE_H, PAD]);
}

// The rows as the run's tree and the folds make them: lanes by tid, or a
// fold's count of children.
function expectedRows(model, open) {
    const rows = [];
    const lanes = model.lanes;
    for (let i = 0; i < lanes.length; i += 1) {
        const lane = lanes[i];
        if (lane.depth < 2) {
            rows.push({ tid: lane.tid });
            continue;
        }
        const mid = lanes.findLast((l, j) => j < i && l.depth === 1);
        if (open.has(mid.tid)) {
            rows.push({ tid: lane.tid });
        } else if (lanes[i - 1].depth === 1) {
            const n = lanes.filter((l) => l.creator === mid.tid).length;
            rows.push({ fold: `${n.toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",")} children: ${lane.name}` });
        }
    }
    return rows;
}

function checkRows(got, want, where) {
    const byRow = new Map(got.labels.map((l) => [l.row, l]));
    check(got.height === want.length * LANE_H + PAD, `${where}: the chart is ${got.height} px high for ${want.length} rows`);
    // Every row in view is drawn, as the lane or the fold it is.
    for (let r = got.firstInView; r <= Math.min(got.lastInView, want.length - 1); r += 1) {
        const label = byRow.get(r);
        if (!check(label, `${where}: row ${r} is in view but not drawn`)) {
            continue;
        }
        if (want[r].tid !== undefined) {
            check(label.tid === want[r].tid, `${where}: row ${r} is ${label.text}, expected tid ${want[r].tid}`);
        } else {
            check(label.text.endsWith(want[r].fold) && label.cls.includes("fold"), `${where}: row ${r} reads "${label.text}", expected "${want[r].fold}"`);
        }
        check(got.lifeRows.includes(r), `${where}: row ${r} has no lifeline drawn`);
    }
    // Nothing is drawn a view's worth or more beyond what is in view.
    const far = (r) => r < got.firstInView - got.viewRows * 1.5 - 2 || r > got.lastInView + got.viewRows * 1.5 + 2;
    const farLabels = got.labels.filter((l) => far(l.row)).map((l) => l.row);
    const farLives = got.lifeRows.filter(far);
    check(farLabels.length === 0, `${where}: rows far from the view are drawn: ${farLabels.slice(0, 10).join(" ")}`);
    check(farLives.length === 0, `${where}: lifelines far from the view are drawn: ${farLives.slice(0, 10).join(" ")}`);
    check(got.labels.length <= got.viewRows * 4 + 4, `${where}: ${got.labels.length} rows drawn for ${got.viewRows} in view`);
}

async function clickLabel(page, row) {
    await page.locator(`#labels [data-row="${row}"]`).click();
    await settle(page);
}

// The table's rows drawn: each one with its place among the tasks there.
function tableRows(page) {
    return page.evaluate(() => ({
        count: document.getElementById("table-count").textContent,
        rows: [...document.querySelectorAll("#table tbody tr[data-tid]")].map((tr) => ({
            i: Number(tr.dataset.i),
            tid: Number(tr.dataset.tid),
            parent: Number(tr.dataset.parent),
            state: tr.dataset.state,
        })),
    }));
}

function checkTable(got, want, where) {
    check(got.count.startsWith(`(${want.length} at `), `${where}: the table says ${got.count}, expected ${want.length} tasks`);
    check(got.rows.length > 0 && got.rows.length < 200, `${where}: ${got.rows.length} table rows made`);
    for (const r of got.rows) {
        const w = want[r.i];
        if (!check(w, `${where}: table row ${r.i} is past the ${want.length} tasks`)) {
            continue;
        }
        check(r.tid === w.tid && r.parent === w.parent && r.state === w.state,
            `${where}: table row ${r.i} is ${JSON.stringify(r)}, expected ${JSON.stringify(w)}`);
    }
}

async function checkMoment(page, c) {
    const where = `at ${c.t} s`;
    await cursorTo(page, c.t);
    const got = await page.evaluate(() => ({
        cursor: Number(document.body.dataset.cursor),
        terminal: [...document.querySelectorAll("#terminal .line")].map((e) => e.firstChild.textContent),
    }));
    check(Math.abs(got.cursor - c.t) < 1e-6, `${where}: the cursor is at ${got.cursor}`);
    check(got.terminal.length === c.terminal.length && got.terminal.every((line, i) => line === c.terminal[i]),
        `${where}: the terminal has ${got.terminal.length} lines, expected ${c.terminal.length}`);
    // The table from its top, then scrolled to its middle.
    await page.evaluate(() => {
        document.getElementById("table-box").scrollTop = 0;
    });
    await settle(page);
    const first = await tableRows(page);
    checkTable(first, c.table, where);
    check(first.rows.length && first.rows[0].i === 0, `${where}: the table starts at its first task`);
    if (c.table.length > 300) {
        await page.evaluate(() => {
            const box = document.getElementById("table-box");
            box.scrollTop = box.scrollHeight / 2;
        });
        await settle(page);
        const middle = await tableRows(page);
        checkTable(middle, c.table, `${where}, the table scrolled to its middle`);
        const at = middle.rows.map((r) => r.i);
        check(Math.min(...at) > c.table.length / 4 && Math.max(...at) < (3 * c.table.length) / 4,
            `${where}: the table's middle shows rows ${Math.min(...at)} to ${Math.max(...at)} of ${c.table.length}`);
    }
}

async function main() {
    const args = parseArgs(process.argv.slice(2));
    const browserPath = findChromium();
    if (!browserPath) {
        console.error("SKIPPED: no Chromium found");
        return SKIP;
    }
    const run = JSON.parse(fs.readFileSync(args.run, "utf8"));
    const expect = JSON.parse(fs.readFileSync(args.expect, "utf8"));
    const model = run.model;
    const pageUrl = pathToFileURL(path.resolve(args.page)).href;
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), "page-virtual-"));
    let context = null;
    const watchdog = setTimeout(() => {
        console.log("FAIL the browser check took longer than 100 s");
        killAll(profile);
        process.exit(1);
    }, 100000);
    try {
        context = await chromium.launchPersistentContext(profile, {
            executablePath: browserPath,
            headless: true,
            args: browserFlags(),
            chromiumSandbox: process.getuid() !== 0,
            viewport: { width: 1400, height: 1000 },
            colorScheme: "light",
        });
        const page = context.pages()[0] || (await context.newPage());
        page.setDefaultTimeout(20000);
        const errors = [];
        page.on("console", (m) => {
            if (m.type() === "error" || m.type() === "warning") {
                errors.push(`console ${m.type()}: ${m.text()}`);
            }
        });
        page.on("pageerror", (e) => errors.push(`page error: ${e.message}`));
        await page.goto(pageUrl);
        await page.waitForFunction(() => document.body.dataset.ready === "1", null, { timeout: 30000 });

        const part = args.part || "all";
        check(["all", "views", "finds"].includes(part), `no part ${part}: views, finds or all`);
        const views = part === "all" || part === "views";
        const finds = part === "all" || part === "finds";

        // Opened: every large group folded.
        const open = new Set();
        let want = expectedRows(model, open);
        checkRows(await drawnRows(page), want, "opened");
        if (views) {

            // The first group opened by its label: thousands of rows, of
            // which those in view are drawn; then the view in their middle.
            const foldRow = want.findIndex((r) => r.fold);
            const firstMid = want[foldRow - 1].tid;
            await clickLabel(page, foldRow);
            open.add(firstMid);
            want = expectedRows(model, open);
            checkRows(await drawnRows(page), want, "the first group opened");
            check(want.length > 1000, `the first group opened makes ${want.length} rows`);
            await page.evaluate((px) => {
                document.getElementById("scroller").scrollTop = px;
            }, (want.length / 2) * LANE_H);
            await settle(page);
            const middle = await drawnRows(page);
            check(middle.firstInView > 500, `scrolled to row ${middle.firstInView}`);
            checkRows(middle, want, "scrolled to the middle of the group");

            // A stretch of time zoomed into, around the ends of the tasks in
            // view: the marks drawn are of that time (and a view's width
            // around it), and the ends in view are there.
            const te = model.lanes.find((l) => l.tid === want[middle.firstInView + 5].tid).ended;
            const from = te - 0.01;
            const to = te + 0.01;
            await cursorTo(page, te, [from, to]);
            const marks = await page.evaluate(() => {
                const scroller = document.getElementById("scroller");
                const chart = document.getElementById("chart");
                const w = Number(chart.getAttribute("width"));
                const scale = (w - 16 * 5) / Number(document.getElementById("axis").getAttribute("aria-valuemax"));
                const view = scroller.clientWidth - 230;
                return {
                    left: scroller.scrollLeft,
                    view,
                    scale,
                    marks: [...chart.querySelectorAll(".mark")].map((m) => ({
                        x: Number(/translate\(([-0-9.e]+),/.exec(m.getAttribute("transform"))[1]),
                        label: m.getAttribute("aria-label"),
                    })),
                };
            });
            const tAt = (px) => (px - PAD) / marks.scale;
            const lo = tAt(marks.left - marks.view - 20);
            const hi = tAt(marks.left + 2 * marks.view + 20);
            const outside = marks.marks.filter((m) => tAt(m.x) < lo || tAt(m.x) > hi);
            check(marks.marks.length > 0 && outside.length === 0, `zoomed into ${from} to ${to} s: ${marks.marks.length} marks drawn, ${outside.length} outside the region: ${JSON.stringify(outside.slice(0, 3))}`);
            const inView = await drawnRows(page);
            const rowsInView = want.slice(inView.firstInView, inView.lastInView + 1).filter((r) => r.tid);
            let expectedExits = 0;
            for (const r of rowsInView) {
                const lane = model.lanes.find((l) => l.tid === r.tid);
                if (lane.ended > tAt(marks.left) + 0.001 && lane.ended < tAt(marks.left + marks.view) - 0.001) {
                    expectedExits += 1;
                    check(marks.marks.some((m) => m.label.startsWith("exit") && m.label.endsWith(` ${lane.tid}`)), `the exit of ${lane.tid} at ${lane.ended} s is in view but not drawn`);
                }
            }
            check(expectedExits >= 10, `zoomed into ${from} to ${to} s: ${expectedExits} exits in view`);
            await page.click("#fit");

            // The cursor and the panes at the schedule's moments.
            for (const c of expect.checks) {
                await checkMoment(page, c);
            }
        }

        if (finds) {
            // Found by tid: a child of a folded group, its group opened and
            // its row shown and marked.
            const lastMid = model.lanes.filter((l) => l.depth === 1).at(-1).tid;
            const sought = model.lanes.filter((l) => l.creator === lastMid).at(-10).tid;
            await page.fill("#find", String(sought));
            await page.press("#find", "Enter");
            await settle(page);
            open.add(lastMid);
            want = expectedRows(model, open);
            const afterFind = await drawnRows(page);
            checkRows(afterFind, want, `found ${sought}`);
            const foundLabel = afterFind.labels.find((l) => l.tid === sought);
            check(foundLabel && foundLabel.cls.includes("found"), `the label of ${sought} is drawn and marked found: ${JSON.stringify(foundLabel)}`);
            const foundRow = want.findIndex((r) => r.tid === sought);
            check(foundRow >= afterFind.firstInView && foundRow <= afterFind.lastInView, `row ${foundRow} of ${sought} is in view (${afterFind.firstInView} to ${afterFind.lastInView})`);
            check((await page.textContent("#find-result")) === "1 of 1", `the find box says ${await page.textContent("#find-result")}`);
            check((await page.textContent("#details")).includes(String(sought)), "the details pane tells of the task found");
            // By name: every process of the run, the next one each Enter.
            await page.fill("#find", "bigrun");
            await page.press("#find", "Enter");
            await page.press("#find", "Enter");
            check((await page.textContent("#find-result")) === `2 of ${model.lanes.length}`, `the find box says ${await page.textContent("#find-result")} for bigrun`);
            const second = (await drawnRows(page)).labels.find((l) => l.cls.includes("found"));
            check(second && second.tid === model.lanes[1].tid, `the second bigrun found is ${model.lanes[1].tid}: ${JSON.stringify(second)}`);

            // The root's label folds all of it into one row, and opens it again.
            await page.evaluate(() => {
                document.getElementById("scroller").scrollTop = 0;
            });
            await settle(page);
            await clickLabel(page, 0);
            const folded = await drawnRows(page);
            const all = `${model.lanes.filter((l) => l.depth === 1).length} children: ${model.lanes[1].name} (and ${(model.lanes.length - 11).toString().replace(/\B(?=(\d{3})+(?!\d))/g, ",")} under them)`;
            check(folded.height === 2 * LANE_H + PAD && folded.labels.length === 2 && folded.labels[1].text.endsWith(all),
                `the root folded: ${JSON.stringify(folded.labels.map((l) => l.text))}, expected a row "${all}"`);
            await clickLabel(page, 1);
            checkRows(await drawnRows(page), expectedRows(model, new Set()), "the root's fold opened");
        }

        if (args.shot) {
            await page.screenshot({ path: args.shot, fullPage: true });
        }
        check(errors.length === 0, `no console error: ${JSON.stringify(errors)}`);
    } finally {
        clearTimeout(watchdog);
        if (context) {
            await context.close().catch(() => {});
        }
        const left = leftovers(profile);
        if (left.length) {
            killAll(profile);
            check(false, `browser processes left after closing: ${left.join(" ")}`);
        }
        fs.rmSync(profile, { recursive: true, force: true });
    }
    console.log(`virtual drawing of ${path.basename(args.page)}: ${failures.length} checks failed`);
    return failures.length ? 1 : 0;
}

main().then((code) => process.exit(code), (e) => {
    console.log(`FAIL ${e.stack || e}`);
    process.exit(1);
});
