// Finding the browser and making sure none of it is left behind: shared
// by the page checks and the docs' screenshots.

import fs from "node:fs";
import path from "node:path";

const NAMES = ["chromium", "chromium-browser", "google-chrome", "google-chrome-stable"];

// PROC_VISIBLE_CHROMIUM when set, else the first known name on PATH.
export function findChromium() {
    const given = process.env.PROC_VISIBLE_CHROMIUM;
    if (given) {
        return fs.existsSync(given) ? given : null;
    }
    for (const dir of (process.env.PATH || "").split(":")) {
        for (const name of NAMES) {
            const p = path.join(dir || ".", name);
            try {
                fs.accessSync(p, fs.constants.X_OK);
                return p;
            } catch {
                // not here
            }
        }
    }
    return null;
}

// Quiet, offline, no first-run work: nothing but the page.
export function browserFlags() {
    return [
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
    ];
}

// The browser's processes are the ones whose command line names our
// profile folder: their ids, for a check that none is left.
export function leftovers(profile) {
    const out = [];
    for (const entry of fs.readdirSync("/proc")) {
        if (!/^\d+$/.test(entry)) {
            continue;
        }
        try {
            const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8");
            if (cmd.includes(profile)) {
                out.push(Number(entry));
            }
        } catch {
            // gone meanwhile
        }
    }
    return out;
}

export function killAll(profile) {
    for (const pid of leftovers(profile)) {
        try {
            process.kill(pid, "SIGKILL");
        } catch {
            // gone meanwhile
        }
    }
}
