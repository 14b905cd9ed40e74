// pidpipe-relay: a process id handed through a pipe to ./killer, and the
// answer handed back through another.
//
// The coordinator (the process the user starts) makes a request pipe and a
// reply pipe, then forks a messenger and a runner. The messenger forks a
// victim and sends the victim's id into the request pipe. The runner puts the
// request pipe under its standard input and the reply pipe under its
// standard output and becomes ./killer, which reads the id and answers with
// one int. The coordinator prints that answer. Four listings of the
// terminal's processes show the tree growing, killer taking the runner's
// place, and the victim gone.
#include "checked.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

// This program's checked steps, with the expression texts its assertion
// diagnostics print.
// clang-format off
#define CHECKED_CLOSE(fd) CHECKED(close(fd), test == 0)
#define CHECKED_DUP0(fd) CHECKED(dup(fd), test == 0)
#define CHECKED_DUP1(fd) CHECKED(dup(fd), test == 1)
// clang-format on

int main() {
    int failed = 0; // a child that could not be forked
    const char *listing = "ps -o pid,ppid,comm";
    int request[2]; // [0] read end, [1] write end: the victim's id, towards killer
    int reply[2];   // killer's answer, back to the coordinator
    int test;       // result of every checked close and dup

    // Both pipes exist before the first fork, so that every process
    // inherits all four ends. Without them no later step could work, so this
    // system's choice is to say so and stop before anything is forked.
    if (pipe(request) == -1 || pipe(reply) == -1) {
        std::perror("pipe");
        std::exit(1);
    }

    switch (fork()) {
    case 0: {
        // Messenger: it only writes the request, so it drops the other ends
        // before forking; the victim then inherits nothing but the write end.
        CHECKED_CLOSE(request[0]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(reply[1]);

        int victim = fork();
        switch (victim) {
        case -1:
            // This system's choice: -1 is never sent as an id, since
            // kill(-1) would signal every process we may signal.
            std::perror("fork");
            std::exit(1);
        case 0:
            // Victim: holds no pipe end, just lives its 3 s unless killer
            // ends it first.
            CHECKED_CLOSE(request[1]);
            sleep(3);
            std::exit(0);
        }

        // Sent at once, so the id is waiting in the pipe before killer
        // starts. One write of 4 bytes: a pipe delivers it whole.
        write(request[1], &victim, sizeof victim);
        CHECKED_CLOSE(request[1]);
        wait(NULL);
        sleep(3);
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
    std::system(listing);

    switch (fork()) {
    case 0:
        // Runner: killer must hold exactly the two ends it talks through,
        // under 0 and 1, so every other end goes first. dup takes the lowest
        // free descriptor: right after close(1) that is 1, after close(0) 0.
        CHECKED_CLOSE(request[1]);
        CHECKED_CLOSE(reply[0]);

        CHECKED_CLOSE(1);
        CHECKED_DUP1(reply[1]);
        CHECKED_CLOSE(reply[1]);

        CHECKED_CLOSE(0);
        CHECKED_DUP0(request[0]);
        CHECKED_CLOSE(request[0]);

        sleep(1);
        execl("./killer", "./killer", (char *)NULL);
        std::fprintf(stderr, "something went wrong\n");
        std::exit(0);
    case -1:
        // This system's choice: the run goes on without the runner, as
        // the sequence takes a failed fork for our own side, but it says
        // so and the program ends with status 1.
        std::perror("fork");
        failed = 1;
        break;
    }
    std::system(listing);

    sleep(1);
    std::system(listing);

    // Our write ends go now: killer's input ends after the one id, and killer
    // is left the only writer of the reply pipe, so our read below returns
    // end of input if killer ends without answering.
    CHECKED_CLOSE(request[1]);
    CHECKED_CLOSE(reply[1]);

    // The first child to end: killer, unless it outlives the messenger.
    wait(NULL);
    CHECKED_CLOSE(request[0]);

    // test holds 0 here, from the close above: a reply that never comes
    // prints 0, a short one the bytes that did come over that 0.
    read(reply[0], &test, sizeof test);
    std::printf("Child Killed = %d\n", test);
    CHECKED_CLOSE(reply[0]);
    std::system(listing);

    wait(NULL);
    return failed;
}
