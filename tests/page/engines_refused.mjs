// Does engines.mjs catch what it is there for? On a lock file with packages
// that refuse Debian 12's nodejs (fixtures/engines-refused.lock.json:
// playwright-core 1.66.1, which asks for node >=20, and @eslint/js 10.0.1)
// it must fail and name each; its one line for tools/packages.sh must say
// which nodejs is there and which one is needed.

import { spawnSync } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const fixture = path.join(here, "fixtures", "engines-refused.lock.json");
const failures = [];

function run(...args) {
    const r = spawnSync(process.execPath, [path.join(here, "engines.mjs"), "--lock", fixture, ...args], {
        encoding: "utf8",
    });
    process.stdout.write(`$ engines.mjs ${args.join(" ")} (exit ${r.status})\n${r.stdout}${r.stderr}`);
    return r;
}

function expect(what, ok) {
    if (!ok) {
        failures.push(what);
    }
}

const full = run();
expect("it fails on the fixture", full.status === 1);
expect("it names playwright-core", full.stderr.includes("playwright-core 1.66.1 asks for node >=20, which does not admit 18.20.4"));
expect("it names @eslint/js", full.stderr.includes("@eslint/js 10.0.1 asks for node ^20.19.0 || ^22.13.0 || >=24"));
expect("it leaves the packages that accept 18 alone", !full.stderr.includes("globals") && !full.stderr.includes("ms "));

const line = run("--line");
expect("the one line fails too", line.status === 1);
expect("the one line is one line", line.stderr.trim().split("\n").length === 1);
expect("the one line says what is here and what is needed",
    line.stderr.startsWith("nodejs 18.20.4 is here, but the page checks need nodejs 20.19.0 or newer"));

const newer = run("--node", "20.19.0");
expect("a nodejs that all accept passes", newer.status === 0);

if (failures.length) {
    console.error(`engines.mjs did not: ${failures.join("; ")}`);
    process.exit(1);
}
console.log("engines.mjs refuses the fixture's packages that refuse nodejs 18.20.4, and names them");
