// pidpipe-double: ./killer asked about itself, and a messenger that nobody
// listens to any more.
//
// The runner puts the reply pipe under its standard output and becomes
// killer with its own id as the argument; exec keeps the id, so killer is
// asked about itself, signals nothing and answers twice its id. The
// messenger writes its victim's id into a request pipe whose every read end
// is closed by then: the broken-pipe signal ends it in that write (when the
// program was started with that signal ignored, the write fails instead and
// the messenger goes on to its exit).
#include "checked.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

// This program's checked steps, with the expression texts its assertion
// diagnostics print.
// clang-format off
#define CHECKED_CLOSE(fd) CHECKED(close(fd), test==0)
#define CHECKED_DUP1(fd) CHECKED(dup(fd), test==1)
// clang-format on

int main() {
    int failed = 0; // a child that could not be forked
    const char *listing = "ps -o pid,ppid,pgid,sess,comm";
    int request[2]; // [0] read end, [1] write end: the victim's id, to nobody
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
            // Victim: drops all four ends and lives 1 s.
            CHECKED_CLOSE(request[0]);
            CHECKED_CLOSE(request[1]);
            CHECKED_CLOSE(reply[1]);
            CHECKED_CLOSE(reply[0]);
            sleep(1);
            std::exit(0);
        }
        // Our standard output becomes the request write end: dup takes the
        // lowest free descriptor, which is 1 right after close(1).
        CHECKED_CLOSE(1);
        CHECKED_DUP1(request[1]);
        CHECKED_CLOSE(request[1]);
        CHECKED_CLOSE(request[0]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(reply[1]);
        sleep(1);
        // By now no process holds the request read end: this write is where
        // the broken-pipe signal ends us. Its failure, with the signal
        // ignored, is not looked at.
        write(1, &victim, sizeof victim);
        wait(NULL);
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

    switch (fork()) {
    case 0: {
        // Runner: killer answers through our standard output, and must hold
        // no other pipe end.
        CHECKED_CLOSE(1);
        CHECKED_DUP1(reply[1]);
        CHECKED_CLOSE(reply[1]);
        CHECKED_CLOSE(reply[0]);
        CHECKED_CLOSE(request[0]);
        CHECKED_CLOSE(request[1]);
        sleep(1);
        // exec keeps the process id: killer is handed its own id.
        char self[16];
        std::snprintf(self, sizeof self, "%d", getpid());
        execl("./killer", "./killer", self, (char *)NULL);
        std::fprintf(stderr, "execlp did not work\n");
        std::exit(1);
    }
    case -1:
        // This system's choice: the run goes on without the runner, as
        // the sequence takes a failed fork for our own side, but it says
        // so and the program ends with status 1.
        std::perror("fork");
        failed = 1;
        break;
    }

    std::system(listing);
    // After these closes killer is the only writer of the reply pipe, and no
    // process is left reading the request pipe.
    CHECKED_CLOSE(request[1]);
    CHECKED_CLOSE(request[0]);
    CHECKED_CLOSE(reply[1]);

    read(reply[0], &answer, sizeof answer);
    std::printf("pid * 2: %d.\n", answer);
    CHECKED_CLOSE(reply[0]);

    wait(NULL);
    wait(NULL);
    return failed;
}
