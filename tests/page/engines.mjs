// Does every npm package of the page's tooling accept the nodejs it must run
// on? The README promises the page checks on a stock Debian 12, whose own
// nodejs is 18.20.4; a newer machine hides a package that asks for more, so
// this reads the engines.node of every package of the lock file (direct and
// indirect) against that version, with npm's own semver.
//
//   node engines.mjs [--lock FILE] [--node VERSION]
//       every package of FILE (default: package-lock.json beside this file)
//       must accept VERSION (default: 18.20.4, Debian 12's nodejs); names
//       each one that does not, and fails
//   node engines.mjs --here [--lock FILE]
//       the same for the nodejs running it, told in one line on stderr
//       (which nodejs is here, which one the packages need): the check of
//       tools/packages.sh before the page cases run
//   node engines.mjs --line --node VERSION [--lock FILE]
//       that one line, for another version (how the suite checks it)
//
// Kept to syntax that old nodejs versions read, so that --here can say why
// on them rather than fail on a syntax error.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import semver from "semver";

export const DEBIAN12_NODE = "18.20.4";

const here = path.dirname(fileURLToPath(import.meta.url));

// The packages of a lock file (lockfileVersion 2 or 3), each with the range
// of nodejs versions it accepts ("*" when it says none).
export function packagesOf(lock) {
    const found = [];
    for (const [where, entry] of Object.entries(lock.packages || {})) {
        if (!where || entry.link) {
            continue;
        }
        const name = entry.name || where.slice(where.lastIndexOf("node_modules/") + "node_modules/".length);
        const engines = entry.engines && !Array.isArray(entry.engines) ? entry.engines : {};
        found.push({
            name,
            version: entry.version,
            where,
            range: typeof engines.node === "string" ? engines.node : "*",
        });
    }
    return found;
}

// The packages that do not accept nodejs VERSION. A range semver cannot read
// accepts nothing.
export function refusals(packages, version) {
    return packages.filter((p) => semver.validRange(p.range) === null || !semver.satisfies(version, p.range));
}

// The lowest nodejs version every package accepts, or null when their ranges
// have none in common. It is the lowest version of one of their comparator
// sets, so those are the candidates.
export function lowestAccepted(packages) {
    const ranges = packages.map((p) => p.range);
    const candidates = [];
    for (const range of ranges) {
        if (semver.validRange(range) === null) {
            return null;
        }
        for (const set of new semver.Range(range).set) {
            const low = semver.minVersion(set.map((c) => c.value).join(" ") || "*");
            if (low) {
                candidates.push(low.version);
            }
        }
    }
    candidates.sort(semver.compare);
    const lowest = candidates.find((v) => ranges.every((r) => semver.satisfies(v, r)));
    return lowest === undefined ? null : lowest;
}

function label(p) {
    const nested = p.where !== `node_modules/${p.name}` ? ` (${p.where})` : "";
    return `${p.name} ${p.version}${nested}`;
}

function main(argv) {
    let lockFile = path.join(here, "package-lock.json");
    let version = DEBIAN12_NODE;
    let mine = false;
    for (let i = 0; i < argv.length; i++) {
        if (argv[i] === "--lock" && i + 1 < argv.length) {
            lockFile = argv[++i];
        } else if (argv[i] === "--node" && i + 1 < argv.length) {
            version = argv[++i];
        } else if (argv[i] === "--here") {
            mine = true;
            version = process.versions.node;
        } else if (argv[i] === "--line") {
            mine = true;
        } else {
            console.error("usage: node engines.mjs [--lock FILE] [--node VERSION | --here] [--line]");
            return 2;
        }
    }
    if (!semver.valid(version)) {
        console.error(`engines.mjs: ${version} is not a nodejs version`);
        return 2;
    }
    version = semver.valid(version);
    const packages = packagesOf(JSON.parse(fs.readFileSync(lockFile, "utf8")));
    const refused = refusals(packages, version);
    const relative = path.relative(process.cwd(), lockFile);
    const shown = relative && !relative.startsWith("..") ? relative : lockFile;

    if (mine) {
        if (!refused.length) {
            return 0;
        }
        const lowest = lowestAccepted(packages);
        // The one that asks for most, named for all.
        const floor = (p) => (semver.validRange(p.range) === null ? null : semver.minVersion(p.range));
        let named = refused[0];
        for (const p of refused) {
            if (floor(p) && (!floor(named) || semver.gt(floor(p), floor(named)))) {
                named = p;
            }
        }
        let need;
        if (lowest === null) {
            need = "a nodejs that all their npm packages accept, and there is none";
        } else if (semver.lt(version, lowest)) {
            need = `nodejs ${lowest} or newer`;
        } else {
            need = "a nodejs that all their npm packages accept";
        }
        const others = refused.length - 1;
        const more = others ? `, and ${others} more package${others > 1 ? "s" : ""}` : "";
        console.error(
            `nodejs ${version} is here, but the page checks need ${need} ` +
                `(${shown}: ${label(named)} asks for node ${named.range}${more})`,
        );
        return 1;
    }

    if (refused.length) {
        for (const p of refused) {
            console.error(`${label(p)} asks for node ${p.range}, which does not admit ${version}`);
        }
        console.error(
            `${refused.length} of the ${packages.length} npm packages of ${shown} refuse nodejs ${version}` +
                (version === DEBIAN12_NODE ? " (Debian 12's nodejs): the page checks would not run on a stock Debian 12" : ""),
        );
        return 1;
    }
    console.log(`all ${packages.length} npm packages of ${shown} accept nodejs ${version}`);
    return 0;
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
    process.exitCode = main(process.argv.slice(2));
}
