# Debian packages the suite needs, and a way to get them.
# Sourced by the scripts next to it and by the CI entry point.

# Building and running the programs.
PROGRAM_PACKAGES="cmake make g++ g++-multilib procps nlohmann-json3-dev libelf-dev scdoc"
# ... and the test suite on top.
TEST_PACKAGES="$PROGRAM_PACKAGES chromium libgtest-dev libgmock-dev clang-tidy clang-format cppcheck valgrind libc6-dbg dpkg-dev lintian man-db"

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
