// pidpipe-checked: the id of a victim that has already ended, sent to
// ./killer, with every failed call reported.
//
// The messenger lets its victim live its 3 s, collects it, and only then
// sends its id, so killer is always handed the id of a process that is gone.
// The runner becomes killer at 3 s with the request pipe under its standard
// input and the reply pipe under its standard output. The coordinator's
// report line has its newline in front: on a terminal that newline goes out
// at once and the rest waits in the output buffer until the coordinator ends,
// after its final listing.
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
    const char *listing = "ps -o pid,ppid,comm";
    int request[2]; // [0] read end, [1] write end: the victim's id, towards killer
    int reply[2];   // killer's answer, back to the coordinator
    int test;       // result of every checked close and dup
    // This system's choice: the answer starts at 0, so a killer that sends
    // nothing prints 0, and a short answer its bytes over that 0.
    int answer = 0;

    // Every later step needs both pipes: this system's choice is to stop
    // after the report, before anything is forked.
    if (pipe(request) == -1) {
        std::perror("cant create pipe");
        std::exit(1);
    }
    if (pipe(reply) == -1) {
        std::perror("cant create pipe");
        std::exit(1);
    }

    int messenger = fork();
    if (messenger == -1) {
        std::perror("cant create fork()");
        // Nothing was done: this system ends with failure here, as the other
        // failed forks do, rather than with a status of success.
        std::exit(1);
    }
    if (messenger == 0) {
        // Messenger.
        int victim = fork();
        if (victim == -1) {
            // -1 is never sent as an id: kill(-1) would reach every process.
            std::perror("cant create fork()");
            std::exit(1);
        }
        if (victim == 0) {
            // Victim: lives its 3 s holding all four ends, closes nothing.
            sleep(3);
            std::exit(0);
        }
        std::system(listing);
        CHECKED_CLOSE(request[0]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(reply[1]);
        sleep(3);
        std::system(listing);
        // The victim is collected before its id is sent, and the listing
        // after that shows it is gone.
        wait(NULL);
        std::system(listing);
        if (write(request[1], &victim, sizeof victim) == -1)
            std::perror("cant write");
        CHECKED_CLOSE(request[1]);
        sleep(3);
        std::exit(0);
    }

    sleep(3);
    int runner = fork();
    if (runner == -1) {
        std::perror("cant create fork!");
        std::exit(1);
    }
    if (runner == 0) {
        // Runner: dup takes the lowest free descriptor, so right after
        // close(0) the request read end lands on 0, after close(1) the reply
        // write end on 1. killer must hold no other pipe end.
        CHECKED_CLOSE(0);
        CHECKED_DUP0(request[0]);
        CHECKED_CLOSE(request[0]);

        CHECKED_CLOSE(1);
        CHECKED_DUP1(reply[1]);
        CHECKED_CLOSE(reply[1]);

        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(request[1]);

        execl("./killer", "./killer", (char *)NULL);
        std::perror("cant exec killer");
        std::exit(1);
    }

    sleep(1);
    // The first child to end: killer, unless it outlives the messenger.
    wait(NULL);
    CHECKED_CLOSE(request[0]);
    CHECKED_CLOSE(reply[1]);
    // Our request write end goes too. It changes nothing when the id has
    // been sent, but when the messenger never sent one (it failed before
    // its write), killer would otherwise wait for it for ever while we wait
    // for killer's answer: this way killer meets end of input and ends.
    CHECKED_CLOSE(request[1]);

    read(reply[0], &answer, sizeof answer);
    std::printf("\nChild killed: %d", answer);

    wait(NULL);
    CHECKED_CLOSE(reply[0]);
    sleep(2);
    std::system(listing);
    return 0;
}
