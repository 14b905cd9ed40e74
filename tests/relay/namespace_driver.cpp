// Runs killer on a set of prepared processes inside a pid namespace and
// reports, one line per case, what killer answered and what became of the
// process it was asked about. Started as the namespace's first process
// (`unshare --pid --fork namespace-driver KILLER`); the checks are the
// test's, this only arranges the processes and tells what happened.
//
// Output lines:
//   proc self=<what /proc/self names> pid=<getpid()>
//   case=NAME target=ID answer=N exit=S fate=F err=TEXT
// answer is the int killer wrote, or "bytes:K" when it did not write
// exactly four bytes; fate is term (killer's SIGTERM ended it), alive (it
// was still there to be ended by us), zombie, or its wait status otherwise; err is killer's
// standard error with newlines shown as '|'.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *killer_path;

std::string read_all(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

struct Answer {
    std::string answer, err;
    int exit = -1;
};

Answer run_killer(pid_t target) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        std::perror("namespace-driver: pipe");
        std::exit(1);
    }
    std::string arg = std::to_string(target);
    pid_t child = fork();
    if (child < 0) {
        std::perror("namespace-driver: fork");
        std::exit(1);
    }
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {null, out[0], out[1], err[0], err[1]})
            close(fd);
        execl(killer_path, "./killer", arg.c_str(), static_cast<char *>(nullptr));
        std::perror("namespace-driver: exec killer");
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Answer a;
    std::string word = read_all(out[0]);
    a.err = read_all(err[0]);
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    a.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (word.size() == sizeof(int)) {
        int v;
        std::memcpy(&v, word.data(), sizeof v);
        a.answer = std::to_string(v);
    } else {
        a.answer = "bytes:" + std::to_string(word.size());
    }
    for (char &c : a.err)
        if (c == '\n')
            c = '|';
    return a;
}

// What became of a child of ours, asked right after killer has ended. A
// SIGTERM that killer sent was queued before it answered, and a fatal signal
// seals how the process ends at the moment it is sent: our SIGKILL then
// changes nothing. So the wait status tells, without waiting for anything,
// whether killer signalled it (term) or not (alive, until our SIGKILL).
std::string fate(pid_t child) {
    kill(child, SIGKILL);
    int st = 0;
    while (waitpid(child, &st, 0) < 0)
        if (errno != EINTR)
            return "lost";
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM)
        return "term";
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
        return "alive";
    return "status:" + std::to_string(st);
}

void report(const char *name, pid_t target, const Answer &a, const std::string &what) {
    std::printf("case=%s target=%d answer=%s exit=%d fate=%s err=%s\n", name, target,
                a.answer.c_str(), a.exit, what.c_str(), a.err.c_str());
    std::fflush(stdout);
}

pid_t sleeper() {
    pid_t child = fork();
    if (child == 0) {
        for (;;)
            pause();
    }
    return child;
}

// A sleeper that has made a session of its own before we go on.
pid_t outsider() {
    int ready[2];
    if (pipe(ready) != 0)
        std::exit(1);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        setsid();
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    return child;
}

void work() {
    char self[64] = "";
    ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::printf("proc self=%s pid=%d\n", self, getpid());
    std::fflush(stdout);

    // Still in the session led from outside the namespace.
    pid_t s = sleeper();
    Answer a = run_killer(s);
    report("unseen-session", s, a, fate(s));

    // From here on our session is led inside the namespace, by us.
    if (setsid() < 0) {
        std::perror("namespace-driver: setsid");
        std::exit(1);
    }

    s = sleeper();
    a = run_killer(s);
    report("living", s, a, fate(s));

    pid_t z = fork();
    if (z == 0)
        _exit(0);
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(z), &info, WEXITED | WNOWAIT); // a zombie now
    a = run_killer(z);
    report("zombie", z, a, waitpid(z, nullptr, WNOHANG) == z ? "zombie" : "lost");

    pid_t o = outsider();
    a = run_killer(o);
    report("other-session", o, a, fate(o));

    a = run_killer(getpid());
    report("parent", getpid(), a, "alive");

    a = run_killer(1);
    report("init", 1, a, "alive");
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: namespace-driver KILLER\n");
        return 2;
    }
    killer_path = argv[1];
    if (getpid() != 1) {
        std::fprintf(stderr, "namespace-driver: must be the first process of a pid namespace\n");
        return 2;
    }
    // The namespace's first process collects whatever is orphaned in it and
    // stays until the worker is done; when it ends, the kernel ends every
    // other process of the namespace, so nothing outlives the run.
    pid_t worker = fork();
    if (worker < 0) {
        std::perror("namespace-driver: fork");
        return 1;
    }
    if (worker == 0) {
        work();
        return 0;
    }
    int st = 0;
    for (;;) {
        pid_t got = wait(&st);
        if (got == worker)
            break;
        if (got < 0 && errno != EINTR)
            return 1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}
