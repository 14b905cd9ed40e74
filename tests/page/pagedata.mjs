// A replay page's data as the page itself reads it: the page's own reader
// (expandRun of trace/page/data.js) run on the text of the page's data
// element, which gives the model and the story back in the model's JSON
// shape.
//
//   node pagedata.mjs PAGE.html OUT.json       writes {"model", "story"}
//   node pagedata.mjs --check RUN.json PAGE.html
//
// --check: the page made from RUN (by pagegen or tracetree) reads back as
// RUN's model and story, every field of every lane, stretch, mark, arrow,
// line and story line, times to the nanosecond (the page's data holds
// whole nanoseconds). Exit status 0 when it does, 1 with the differences
// when not.

import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const OPEN = '<script type="application/json" id="run-data">';

export function pageData(html) {
    const from = html.indexOf(OPEN);
    if (from < 0) {
        throw new Error("no run-data element in the page");
    }
    const start = from + OPEN.length;
    // Where a browser's parser ends the element.
    const end = html.indexOf("</script", start);
    const expandRun = vm.runInNewContext(`${fs.readFileSync(path.join(here, "../../trace/page/data.js"), "utf8")}\n;expandRun;`, {});
    // Through JSON again: the objects come from the reader's own context.
    return JSON.parse(JSON.stringify(expandRun(JSON.parse(html.slice(start, end)))));
}

// Where a and b differ, as paths; numbers within a nanosecond are one.
function differences(a, b, where, out) {
    if (out.length >= 20) {
        return out;
    }
    if (typeof a === "number" && typeof b === "number") {
        if (!(Math.abs(a - b) <= 1e-9)) {
            out.push(`${where}: ${a} read back as ${b}`);
        }
    } else if (Array.isArray(a) && Array.isArray(b)) {
        if (a.length !== b.length) {
            out.push(`${where}: ${a.length} items read back as ${b.length}`);
        }
        for (let i = 0; i < Math.min(a.length, b.length); i += 1) {
            differences(a[i], b[i], `${where}[${i}]`, out);
        }
    } else if (a && b && typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
        for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
            if (!(k in b)) {
                out.push(`${where}.${k}: missing`);
            } else if (!(k in a)) {
                out.push(`${where}.${k}: not in the run, read back as ${JSON.stringify(b[k])}`);
            } else {
                differences(a[k], b[k], `${where}.${k}`, out);
            }
        }
    } else if (a !== b) {
        out.push(`${where}: ${JSON.stringify(a)} read back as ${JSON.stringify(b)}`);
    }
    return out;
}

function main(argv) {
    if (argv[0] === "--check" && argv.length === 3) {
        const run = JSON.parse(fs.readFileSync(argv[1], "utf8"));
        const back = pageData(fs.readFileSync(argv[2], "utf8"));
        const diff = differences({ model: run.model, story: run.story }, back, "run", []);
        for (const d of diff) {
            console.log(`FAIL ${d}`);
        }
        console.log(`${path.basename(argv[2])}: ${back.model.lanes.length} lanes, ${back.model.arrows.length} arrows, ${back.model.lines.length} lines, ${back.story.length} story lines read back${diff.length ? " with differences" : " as the run"}`);
        return diff.length ? 1 : 0;
    }
    if (argv.length === 2 && !argv[0].startsWith("--")) {
        fs.writeFileSync(argv[1], JSON.stringify(pageData(fs.readFileSync(argv[0], "utf8"))));
        return 0;
    }
    console.error("usage: node pagedata.mjs PAGE.html OUT.json | --check RUN.json PAGE.html");
    return 2;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    process.exit(main(process.argv.slice(2)));
}
