// Run from the repository root (the patterns are relative to it).
// Lint rules for the replay page's scripts (plain browser scripts that run
// as one, in the order the build embeds them) and for the browser checks
// (node modules). The build wraps the page scripts in one function, so
// their top-level names are shared among them and never globals of the page:
// each file says what it takes from the ones before (global) and what it
// gives (exported).
import js from "@eslint/js";
import globals from "globals";

export default [
    js.configs.recommended,
    {
        files: ["trace/page/*.js"],
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: "script",
            globals: { ...globals.browser },
        },
        rules: {
            "no-var": "error",
            "prefer-const": "error",
            eqeqeq: "error",
        },
    },
    {
        files: ["tests/page/*.mjs", "tests/page/*.js", "docs/*.mjs"],
        languageOptions: {
            ecmaVersion: 2022,
            sourceType: "module",
            globals: { ...globals.node, ...globals.browser },
        },
        rules: { "no-var": "error", "prefer-const": "error", eqeqeq: "error" },
    },
];
