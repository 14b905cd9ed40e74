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
// "--help" and "--version", each as the only argument, print on standard
// output and exit 0 without an answer.
//
// Exit status 1: no id arrived (fewer than four bytes, or none within ten
// seconds, so that a relay whose messenger never wrote cannot hang on us),
// or the answer could not be written. Exit status 2: a bad command line.
#include "suite_version.h"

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

// Has the process that the descriptor holds ended? A pidfd reads as ready
// once its process has exited, zombie or collected, and it always speaks of
// the process it holds. /proc cannot be trusted for that: it shows the pid
// namespace that mounted it, which need not be ours, so /proc/PID may be
// another process than the PID we signal.
enum class Ended { no, yes, unknown };

Ended ended(int handle) {
    pollfd held = {handle, POLLIN, 0};
    int ready;
    do
        ready = poll(&held, 1, 0);
    while (ready < 0 && errno == EINTR);
    if (ready < 0 || (held.revents & (POLLERR | POLLNVAL)) != 0)
        return Ended::unknown;
    return (held.revents & POLLIN) != 0 ? Ended::yes : Ended::no;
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
    // getsid() takes the id in our own namespace, but it names whichever
    // process has the id now. Asked first, it speaks of the held process
    // as long as that one is found not to have ended afterwards: an id
    // passes to a new process only once the old one has been collected.
    errno = 0;
    pid_t session = getsid(target);
    int session_error = errno;
    Ended state = ended(handle);
    int answer = 0;
    if (state == Ended::yes || (session == -1 && session_error == ESRCH)) {
        // kill() would succeed on a zombie: its having ended is what tells.
        std::fprintf(stderr, "killer: process %d has already ended: nothing signalled\n", target);
    } else if (state == Ended::unknown) {
        std::fprintf(stderr,
                     "killer: process %d: cannot tell whether it has ended: not signalled\n",
                     target);
    } else if (session == -1) {
        std::fprintf(stderr, "killer: process %d: %s: not signalled\n", target,
                     std::strerror(session_error));
    } else if (getsid(0) == 0) {
        // Our session is led from outside our pid namespace, so its id
        // reads as 0 here, as does that of every other such session:
        // sessions cannot be told apart, and a match would prove nothing.
        std::fprintf(stderr,
                     "killer: process %d: killer's session is led from outside its pid namespace, "
                     "so its sessions cannot be told apart: not signalled\n",
                     target);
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

const char usage_line[] = "usage: ./killer [pid]  (without pid: 4 bytes on standard input)\n";

// --help and --version stand alone, and with them nothing is read,
// signalled or answered.
const char help_text[] =
    "Sends SIGTERM to one living process of its own session and answers which.\n"
    "\n"
    "The process id is the argument, in decimal, or else four bytes on standard\n"
    "input (one native-endian int, waited for at most 10 s). The answer is one\n"
    "native-endian int on standard output: the id when that process was\n"
    "signalled, twice killer's own id when asked about itself, 0 when nothing was\n"
    "signalled (then a line on standard error says why). Process 1, killer's\n"
    "parent, ids 0 and below, ended processes and processes of other sessions are\n"
    "never signalled.\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Exit status: 0 after an answer, 1 when no id arrived or the answer could not\n"
    "be written, 2 for a bad command line.\n";

} // namespace

int main(int argc, char *argv[]) {
    if (argc > 2) {
        std::fputs(usage_line, stderr);
        return 2;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_line, stdout);
        std::fputs(help_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("killer (proc-visible) " SUITE_VERSION "\n", stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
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
