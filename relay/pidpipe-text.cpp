// pidpipe-text: a victim's id sent as text, read by the runner and handed
// to ./killer as its argument, a second after the victim has ended.
//
// The messenger sends its victim's id at once; the text waits in the
// request pipe until the runner, forked at 2 s, reads it from its standard
// input. The victim ends at 4 s and is collected by the messenger; at 5 s
// the runner becomes killer with the id of a process that is gone. Every
// process takes listings along the way; the messenger's last sleep keeps the
// program running until about 12 s.
//
// The text travels with its terminating NUL in one write, and the runner
// reads up to that NUL (or end of input): an id of any length reaches killer
// whole. That framing is this system's own.
#include "checked.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

// This program's checked steps, with the expression texts its assertion
// diagnostics print.
// clang-format off
#define CHECKED_CLOSE(fd) CHECKED(close(fd), test==0)
#define CHECKED_DUP0(fd) CHECKED(dup(fd), test==0)
#define CHECKED_DUP1(fd) CHECKED(dup(fd), test==1)
// clang-format on

int main() {
    int failed = 0; // a child that could not be forked
    const char *listing = "ps -o pid,ppid,comm";
    int request[2]; // [0] read end, [1] write end: the victim's id as text
    int reply[2];   // killer's answer, back to the coordinator
    int test;       // result of every checked close and dup
    // This system's choice: the answer starts at 0, so a killer that sends
    // nothing prints 0, and a short answer its bytes over that 0.
    int answer = 0;

    // Without both pipes nothing later can work: this system's choice is to
    // say so and stop before anything is forked.
    if (pipe(request) == -1 || pipe(reply) == -1) {
        std::perror("pipe");
        std::exit(1);
    }

    switch (fork()) {
    case 0: {
        // Messenger.
        int victim = fork();
        switch (victim) {
        case -1:
            // This system's choice: -1 is never sent as an id, since
            // kill(-1) would signal every process we may signal.
            std::perror("fork");
            std::exit(1);
        case 0:
            // Victim: one listing, then it drops all four ends and lives 4 s.
            std::system(listing);
            CHECKED_CLOSE(request[0]);
            CHECKED_CLOSE(request[1]);
            CHECKED_CLOSE(reply[0]);
            CHECKED_CLOSE(reply[1]);
            sleep(4);
            std::exit(0);
        }
        CHECKED_CLOSE(request[0]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(reply[1]);
        // The text and its NUL in one write, far below the pipe's atomic size.
        char text[16];
        std::snprintf(text, sizeof text, "%d", victim);
        write(request[1], text, std::strlen(text) + 1);
        CHECKED_CLOSE(request[1]);
        wait(NULL);
        std::system(listing);
        sleep(8);
        std::exit(0);
    }
    case -1:
        // This system's choice: the run goes on without the messenger, as
        // the sequence takes a failed fork for our own side, but it says
        // so and the program ends with status 1.
        std::perror("fork");
        failed = 1;
        break;
    }

    sleep(2);
    switch (fork()) {
    case 0: {
        // Runner. Standard input becomes the request read end: dup takes
        // the lowest free descriptor, 0 right after close(0).
        close(0);
        CHECKED_DUP0(request[0]);
        CHECKED_CLOSE(request[0]);
        // Our copy of the request write end goes before the read, not at
        // 4 s: if the messenger never wrote, the read then meets end of input
        // instead of waiting for ever on a pipe that we ourselves keep open.
        CHECKED_CLOSE(request[1]);

        // Read up to the NUL the messenger sent, or to end of input.
        char text[16] = "";
        size_t got = 0;
        while (got < sizeof text - 1) {
            ssize_t n = read(0, text + got, sizeof text - 1 - got);
            if (n <= 0)
                break;
            got += n;
            if (std::memchr(text, '\0', got) != NULL)
                break;
        }
        text[got] = '\0';

        std::system(listing);
        sleep(2);
        CHECKED_CLOSE(reply[0]);
        std::system(listing);

        // Standard output becomes the reply write end, 1 right after close(1).
        close(1);
        CHECKED_DUP1(reply[1]);
        CHECKED_CLOSE(reply[1]);
        sleep(1);
        execl("./killer", "./killer", text, (char *)NULL);
        std::exit(0);
    }
    case -1:
        // This system's choice: the run goes on without the runner, as
        // the sequence takes a failed fork for our own side, but it says
        // so and the program ends with status 1.
        std::perror("fork");
        failed = 1;
        break;
    }

    // After these closes killer is the only writer of the reply pipe.
    CHECKED_CLOSE(request[0]);
    CHECKED_CLOSE(request[1]);
    CHECKED_CLOSE(reply[1]);

    read(reply[0], &answer, sizeof answer);
    std::printf("pid killed: %d.\n", answer);
    CHECKED_CLOSE(reply[0]);

    // killer first; then, after the listing, the messenger at about 12 s.
    wait(NULL);
    std::system(listing);
    wait(NULL);
    return failed;
}
