// pidpipe-stdin: the number printed comes from the user, not from ./killer.
//
// The messenger sends its own id into the request pipe and ends at once;
// it stays an uncollected child until the very end. The runner puts the
// request pipe under its standard input, keeps every pipe end it inherited,
// and becomes killer, whose answer goes straight to the program's standard
// output. The coordinator meanwhile reads four bytes from its own standard
// input into a word that starts as 333 and prints it: whatever the user
// typed, or 333 at end of input, or a mix when fewer bytes came.
#include "checked.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

// This program's checked steps, with the expression texts its assertion
// diagnostics print.
// clang-format off
#define CHECKED_CLOSE(fd) CHECKED(close(fd), test==0)
// clang-format on

int main() {
    int answer = 333; // what is printed when standard input gives nothing
    const char *listing = "ps -o pid,ppid,comm";
    int request[2]; // [0] read end, [1] write end: the messenger's id, towards killer
    int reply[2];   // made, inherited and closed, but nothing ever travels through it
    int test;       // result of every checked close

    // Without both pipes nothing later can work: this system's choice is to
    // stop after the report, before anything is forked.
    if (pipe(request) < 0) {
        std::perror("pipe failed!!\n");
        std::exit(1);
    }
    if (pipe(reply) < 0) {
        std::perror("pipe failed!!\n");
        std::exit(1);
    }

    int messenger = fork();
    if (messenger == -1) {
        // This system's choice: without a messenger no id ever reaches the
        // request pipe, and killer, which holds a write end of it itself,
        // would wait for one for ever. So no runner is started at all.
        std::perror("fork");
        std::exit(1);
    }
    if (messenger == 0) {
        // Messenger. A failed fork here is taken for our own side: we still
        // send our id, and the wait below returns at once.
        if (fork() == 0) {
            // The messenger's child: drops all four ends and ends at once.
            CHECKED_CLOSE(request[1]);
            CHECKED_CLOSE(request[0]);
            CHECKED_CLOSE(reply[1]);
            CHECKED_CLOSE(reply[0]);
            std::exit(0);
        }
        int self = getpid();
        CHECKED_CLOSE(reply[1]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(request[0]);
        write(request[1], &self, sizeof self);
        CHECKED_CLOSE(request[1]);
        wait(NULL);
        std::exit(0);
    }

    // The messenger has sent its id and ended by now: the listing shows it
    // as our child still, never collected.
    sleep(1);
    std::system(listing);

    int runner = fork();
    if (runner == 0) {
        // Runner: only standard input is rewired, and unchecked; killer
        // inherits all four ends and the program's own standard output.
        close(0);
        dup(request[0]);
        execl("./killer", "./killer", (char *)NULL);
        std::fprintf(stderr, "execlp did not work\n");
        std::exit(1);
    }
    if (runner == -1) {
        // This system's choice: killer never starts, which nothing below
        // would notice. Say so; the rest runs as usual, and the status
        // tells that the run was not whole.
        std::perror("fork");
    }

    CHECKED_CLOSE(request[1]);
    CHECKED_CLOSE(request[0]);
    CHECKED_CLOSE(reply[1]);
    CHECKED_CLOSE(reply[0]);

    // Up to four bytes from our own standard input, over the 333: fewer
    // bytes replace only the first ones in memory order.
    read(0, &answer, sizeof answer);
    std::printf("A here id res = %d\n", answer);
    sleep(1);

    wait(NULL);
    wait(NULL);
    return runner == -1 ? 1 : 0;
}
