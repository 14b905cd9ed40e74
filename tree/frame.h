// The frame every tree program runs on: three checkpoints at about 1, 3 and
// 5 seconds, each a banner and a listing of the program's processes.
//
// Banners and listings are handed to the shell with system(): the shell's
// output goes straight to our standard output while we are blocked, so it
// always lands in timeline order for this process, and the listing shows
// every process whose command name holds the filter word, zombies included.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace frame {

// Which banner lines a program prints at its three checkpoints.
enum class banners { standard, short_set };

struct settings {
    banners set;
    const char *listing; // the whole ps | grep command line
};

inline constexpr const char *forktree_listing = "ps -e -o pid,ppid,pgid,sess,comm | grep forktree";
inline constexpr const char *forkstorm_listing =
    "ps -e -o pid,ppid,pgid,sess,comm | grep forkstorm";

inline constexpr settings forktree{banners::standard, forktree_listing};
inline constexpr settings forktree_short{banners::short_set, forktree_listing};
inline constexpr settings forkstorm{banners::standard, forkstorm_listing};

// Banner k (1, 2 or 3) of the program's set.
inline int banner(const settings &s, int k) {
    static constexpr const char *standard[] = {
        "echo ============================== 1 second passed",
        "echo ============================== 3 seconds passed",
        "echo ============================== 5 seconds passed",
    };
    static constexpr const char *short_set[] = {
        "echo =========================== 1 second passed",
        "echo =========================== 3 second passed",
        "echo =========================== 5 second passed",
    };
    return std::system((s.set == banners::standard ? standard : short_set)[k - 1]);
}

inline int listing(const settings &s) {
    return std::system(s.listing);
}

// T1 to T3: one second, banner 1, listing.
inline int first_checkpoint(const settings &s) {
    sleep(1);
    banner(s, 1);
    return listing(s);
}

// T4 to T6: two seconds more, banner 2, listing.
inline int second_checkpoint(const settings &s) {
    sleep(2);
    banner(s, 2);
    return listing(s);
}

// T7 to T9: two seconds more, banner 3, listing. Its result is what the
// programs that end with the last listing return from main.
inline int third_checkpoint(const settings &s) {
    sleep(2);
    banner(s, 3);
    return listing(s);
}

// T1 to T9; the results of the earlier commands are of no interest.
inline int timeline(const settings &s) {
    first_checkpoint(s);
    second_checkpoint(s);
    return third_checkpoint(s);
}

// Every tree program needs both N and D before it does anything. Without
// them it stops here, before any fork, and reads nothing past argv[argc].
//
// N and D are read as atoi reads them, but atoi leaves a number outside
// int's range undefined: here it would come out as some count in the
// millions or billions, and a tree program would fork without end on it. So
// such a number stops the program too, before any fork. Every number that
// fits an int reads exactly as atoi reads it.
inline bool have_args(int argc, char *argv[], const char *name) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s N D\n", name);
        return false;
    }
    for (int i = 1; i <= 2; i++) {
        errno = 0;
        long value = std::strtol(argv[i], nullptr, 10);
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            std::fprintf(stderr, "%s: %s out of range: %s\n", name, i == 1 ? "N" : "D", argv[i]);
            return false;
        }
    }
    return true;
}

} // namespace frame
