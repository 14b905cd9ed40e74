// killer: ends the process whose id it is given, and answers which one it
// ended. It is the program every relay program starts as ./killer.
//
// The id comes from the first argument, as decimal text, or else as four
// raw bytes (one native-endian int) on standard input. The answer is one
// native-endian int, written in one piece to standard output:
//   - the id, when that process was sent SIGTERM;
//   - twice killer's own id, when it was asked about itself (nothing is
//     signalled then: a process that ends itself has nothing to report);
//   - 0, when nothing was signalled.
// Only a living process of killer's own session is ever signalled, and never
// process 1 or killer's parent; 0 and negative ids, which kill() takes for
// whole process groups or for every process, are refused outright. Every
// refusal is one line on standard error, and killer ends at once after its
// answer with status 0.
//
// Exit status 1: no id arrived (fewer than four bytes, or none within ten
// seconds, so that a relay whose messenger never wrote cannot hang on us),
// or the answer could not be written. Exit status 2: a bad command line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <unistd.h>

namespace {

const int input_wait_seconds = 10;

// The whole text must be an optional minus sign and decimal digits that fit
// an int: "12x", " 12", "" or "+5" are not ids.
bool parse_id(const char *text, int *id) {
    const char *p = text;
    if (*p == '-')
        ++p;
    if (*p == '\0')
        return false;
    for (; *p != '\0'; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    long value = std::strtol(text, NULL, 10);
    if (errno != 0 || value < INT_MIN || value > INT_MAX)
        return false;
    *id = static_cast<int>(value);
    return true;
}

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Exactly four bytes from standard input, and not one more: the relay's
// writer may keep its end open, so we never wait for end of input.
bool read_id(int *id) {
    unsigned char word[sizeof(int)];
    size_t got = 0;
    double deadline = now() + input_wait_seconds;
    while (got < sizeof word) {
        double left = deadline - now();
        pollfd in = {0, POLLIN, 0};
        int ready = left > 0 ? poll(&in, 1, static_cast<int>(left * 1000) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            std::perror("killer: standard input");
            return false;
        }
        if (ready == 0) {
            std::fprintf(stderr, "killer: no process id arrived on standard input within %d s\n",
                         input_wait_seconds);
            return false;
        }
        ssize_t n = read(0, word + got, sizeof word - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("killer: standard input");
            return false;
        }
        if (n == 0) {
            std::fprintf(stderr,
                         "killer: standard input ended after %zu of 4 bytes: no process id\n", got);
            return false;
        }
        got += n;
    }
    std::memcpy(id, word, sizeof word);
    return true;
}

// State letter and session of a process, from /proc/PID/stat. The command
// name in parentheses may hold blanks and ')', so fields are counted from
// its last ')'.
bool stat_of(int pid, char *state, long *session) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == NULL)
        return false;
    char line[1024];
    bool ok = std::fgets(line, sizeof line, f) != NULL;
    std::fclose(f);
    const char *p = ok ? std::strrchr(line, ')') : NULL;
    long ppid, pgrp;
    return p != NULL && std::sscanf(p + 1, " %c %ld %ld %ld", state, &ppid, &pgrp, session) == 4;
}

// Signals the target if it may, and gives the answer to send back.
int end_process(int target) {
    if (target <= 0) {
        std::fprintf(stderr, "killer: refusing %d: not the id of one process\n", target);
        return 0;
    }
    if (target == 1) {
        std::fprintf(stderr, "killer: refusing 1: the system's first process\n");
        return 0;
    }
    if (target == getppid()) {
        std::fprintf(stderr, "killer: refusing %d: killer's own parent\n", target);
        return 0;
    }
    if (target == getpid())
        return 2 * target;

    // The process is held by a descriptor before it is looked at: should it
    // end and its id go to a new process between the look and the signal,
    // the signal finds the old one gone instead of reaching the new one.
    int handle = pidfd_open(target, 0);
    if (handle == -1) {
        std::fprintf(stderr, "killer: no process %d: nothing signalled\n", target);
        return 0;
    }
    char state;
    long session;
    int answer = 0;
    if (!stat_of(target, &state, &session) || state == 'Z' || state == 'X') {
        // kill() would succeed on a zombie: its state is what tells.
        std::fprintf(stderr, "killer: process %d has already ended: nothing signalled\n", target);
    } else if (session != getsid(0)) {
        std::fprintf(stderr, "killer: process %d is not in killer's session: not signalled\n",
                     target);
    } else if (pidfd_send_signal(handle, SIGTERM, NULL, 0) == -1) {
        std::fprintf(stderr, "killer: process %d: %s: not signalled\n", target,
                     std::strerror(errno));
    } else {
        answer = target;
    }
    close(handle);
    return answer;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: ./killer [pid]  (without pid: 4 bytes on standard input)\n");
        return 2;
    }
    int target;
    if (argc == 2) {
        if (!parse_id(argv[1], &target)) {
            std::fprintf(stderr, "killer: the argument must be a decimal process id\n");
            return 2;
        }
    } else if (!read_id(&target)) {
        return 1;
    }

    int answer = end_process(target);
    if (write(1, &answer, sizeof answer) != sizeof answer) {
        std::perror("killer: answer");
        return 1;
    }
    return 0;
}
