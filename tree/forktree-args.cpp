// forktree-args: reads N and D as the whole family does, then prints its own
// process id. The exit status is what printf returned, the number of
// characters of the line, so the status itself shows the id's length.
#include "frame.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-args"))
        return 2;
    int n = std::atoi(argv[1]);
    int d = std::atoi(argv[2]);
    (void)n;
    (void)d;

    // Our own id, despite the name of the local and of the label.
    int ppid = getpid();
    return std::printf("PPid: %d\n", ppid);
}
