// forkstorm: one fork per command-line entry, in every process that exists
// at that pass, so that 2 to the power argc processes run the timeline side
// by side.
//
// Each entry doubles the number of processes, and nothing here bounds it: a
// fork that the system refuses is passed over, and that process simply has
// fewer descendants.
#include "frame.h"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forkstorm"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);
    (void)N; // read as every tree program does; the entries count instead
    (void)D;

    // Parent and child both go on with the next pass: the child of pass i
    // makes argc - 1 - i children of its own.
    for (int i = 0; i < argc; i++)
        (void)fork();

    // Everyone, parents and children alike. Nobody waits: a process that
    // ends before its parent stays defunct until the parent ends too.
    return frame::timeline(frame::forkstorm);
}
