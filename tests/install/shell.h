// Command lines for the install tests: what they print goes to a log that
// a failure shows.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace install {

// The commands of the suite, apart from tracetree and killer.
inline const char *const programs[] = {
    "forktree-zombie", "forktree-args",      "forktree-pidtable", "forktree-indexed",
    "forktree-fanout", "forktree-countdown", "forktree-daemon",   "forktree-late",
    "forkstorm",       "forktree-doubling",  "pidpipe-relay",     "pidpipe-checked",
    "pidpipe-stdin",   "pidpipe-double",     "pidpipe-text",      "lockpair-backoff",
    "lockpair-trace",  "lockpair-swap",      "lockpair-ordered",  "forkhello",
};

// Runs a command line with its standard output into out_log and its
// standard error into err_log (into out_log too when err_log is empty);
// gives its exit status, or -1 when it did not exit.
inline int shell(const std::string &cmd, const std::string &out_log,
                 const std::string &err_log = "") {
    std::string line = "(" + cmd + ") >" + out_log + " 2>" + (err_log.empty() ? "&1" : err_log);
    int st = std::system(line.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string slurp(const std::string &path) {
    std::string out;
    if (FILE *f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

} // namespace install
