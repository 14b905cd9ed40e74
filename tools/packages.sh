# Debian packages the suite needs, and a way to get them.
# Sourced by the scripts next to it and by the CI entry point.

# Building and running the programs.
PROGRAM_PACKAGES="cmake ninja-build make g++ g++-multilib procps nlohmann-json3-dev libelf-dev scdoc"
# ... and the test suite on top.
TEST_PACKAGES="$PROGRAM_PACKAGES chromium nodejs libgtest-dev libgmock-dev clang-tidy-22 clang-22 clang-format cppcheck valgrind libc6-dbg dpkg-dev lintian man-db"

# need PACKAGE...: installs what is missing when we are root; otherwise
# prints the one apt-get line to run and stops.
need() {
    missing=""
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        echo "Installing:$missing"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y --no-install-recommends $missing
    else
        echo "Missing Debian packages:$missing" >&2
        echo "Install them, then run this again:" >&2
        echo "  sudo apt-get install -y$missing" >&2
        exit 1
    fi
}

# page_tooling: the npm packages of the replay page's lint and browser
# checks (eslint, playwright-core; tests/page/package-lock.json), installed
# into tests/page/node_modules when missing or older than the lock file.
# Run from the repository root, as the scripts that source this file are.
# npm comes with some builds of nodejs; Debian's own needs the npm package.
# Then the nodejs found must be one that every package of the lock file
# accepts (Debian 12's own, 18.20, and newer ones do): when it is not, this
# stops with one line on stderr saying which nodejs is here and which one is
# needed (tests/page/engines.mjs --here), rather than run the page cases on it.
page_tooling() {
    command -v npm >/dev/null 2>&1 || need npm
    if [ ! -f tests/page/node_modules/.package-lock.json ] ||
        [ tests/page/package-lock.json -nt tests/page/node_modules/.package-lock.json ]; then
        (cd tests/page && npm ci --no-audit --no-fund --loglevel error)
    fi
    node tests/page/engines.mjs --here || exit 1
}
