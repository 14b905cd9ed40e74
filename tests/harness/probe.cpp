// A small program for the harness's own tests: each mode shows one thing
// about how the harness started it, or does one thing the harness must see.
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int usage() {
    std::fprintf(stderr, "usage: probe MODE [ARG]\n");
    return 2;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2)
        return usage();
    std::string mode = argv[1];
    const char *arg = argc > 2 ? argv[2] : "";

    if (mode == "job") {
        // What a job of an interactive shell sees of its terminal and session.
        std::printf("tty %d %d %d\n", isatty(0), isatty(1), isatty(2));
        std::printf("foreground %d\n", tcgetpgrp(0) == getpgrp());
        std::printf("group-leader %d\n", getpgrp() == getpid());
        std::printf("session-leader %d\n", getsid(0) == getpid());
        std::printf("session-is-parent %d\n", getsid(0) == getppid());
        // Long enough for the harness's snapshots to see us.
        usleep(300000);
        return 0;
    }
    if (mode == "read") {
        // Everything on standard input, as hex bytes.
        unsigned char buf[256];
        ssize_t n;
        std::string hex;
        while ((n = read(0, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i) {
                char b[4];
                std::snprintf(b, sizeof b, "%02x", buf[i]);
                hex += b;
            }
        std::printf("in [%s]\n", hex.c_str());
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096];
        std::printf("cwd %s\n", getcwd(buf, sizeof buf) ? buf : "?");
        return 0;
    }
    if (mode == "env") {
        // Our own view, and what a program we start sees.
        const char *v = std::getenv(arg);
        std::printf("own %s\n", v ? v : "(unset)");
        std::fflush(stdout);
        std::string cmd = std::string("echo child ${") + arg + "-'(unset)'}";
        return std::system(cmd.c_str()) == 0 ? 0 : 1;
    }
    if (mode == "orphan") {
        // A child that outlives us and ends with status 3.
        pid_t child = fork();
        if (child == 0) {
            sleep(static_cast<unsigned>(std::atoi(arg)));
            _exit(3);
        }
        std::printf("child %d\n", child);
        return 0;
    }
    if (mode == "hang") {
        for (;;)
            pause();
    }
    if (mode == "sleep") {
        double t = now();
        sleep(static_cast<unsigned>(std::atoi(arg)));
        std::printf("slept %.3f\n", now() - t);
        return 0;
    }
    if (mode == "forks") {
        // N forks in a row; every child ends at once; all are collected.
        int n = std::atoi(arg);
        for (int i = 0; i < n; ++i) {
            pid_t p = fork();
            if (p == 0)
                _exit(0);
            std::printf("fork %d %s\n", i + 1, p < 0 ? std::strerror(errno) : "ok");
        }
        while (wait(nullptr) > 0) {
        }
        return 0;
    }
    if (mode == "grandchild") {
        // The first fork's child forks once itself: fault paths "0.1.1".
        pid_t p = fork();
        if (p == 0) {
            pid_t q = fork();
            if (q == 0)
                _exit(0);
            std::printf("grandchild fork %s\n", q < 0 ? std::strerror(errno) : "ok");
            std::fflush(stdout);
            wait(nullptr);
            _exit(0);
        }
        wait(nullptr);
        return 0;
    }
    if (mode == "time") {
        std::printf("time %ld\n", static_cast<long>(time(nullptr)));
        return 0;
    }
    if (mode == "exec") {
        execl(arg, arg, static_cast<char *>(nullptr));
        std::printf("exec %s\n", std::strerror(errno));
        return 1;
    }
    if (mode == "streams") {
        std::printf("to out\n");
        std::fflush(stdout);
        std::fprintf(stderr, "to err\n");
        return 0;
    }
    return usage();
}
