// Is the page's npm tooling installed, and is it the one the lock file
// names, and does the nodejs here suit it? Says how to get it when not,
// instead of letting every check fail on a missing module.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const lock = JSON.parse(fs.readFileSync(path.join(here, "package-lock.json"), "utf8"));
const missing = [];
for (const [where, entry] of Object.entries(lock.packages)) {
    if (!where) {
        continue;
    }
    const file = path.join(here, where, "package.json");
    if (!fs.existsSync(file)) {
        if (!entry.optional) {
            missing.push(where);
        }
        continue;
    }
    const version = JSON.parse(fs.readFileSync(file, "utf8")).version;
    if (version !== entry.version) {
        missing.push(`${where} (${version}, the lock file says ${entry.version})`);
    }
}
if (missing.length) {
    console.error(`The page's npm tooling is missing or stale: ${missing.slice(0, 5).join(", ")}${missing.length > 5 ? ", ..." : ""}`);
    console.error("Install it from the repository root with:  . tools/packages.sh && page_tooling");
    process.exit(1);
}
// ... and does the nodejs running the checks suit every one of them?
const { packagesOf, refusals } = await import("./engines.mjs");
const refused = refusals(packagesOf(lock), process.versions.node);
if (refused.length) {
    console.error(`nodejs ${process.versions.node} runs the page checks, but ${refused.map((p) => `${p.name} ${p.version} asks for node ${p.range}`).join(", ")}`);
    console.error("Run node engines.mjs --here beside the lock file for what is needed.");
    process.exit(1);
}
console.log(`page tooling: ${Object.keys(lock.packages).length - 1} npm packages as locked`);
