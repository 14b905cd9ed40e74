// forktree-zombie: a child that ends at once and is never collected.
//
// The observer never waits, so the ended child stays in every listing as a
// zombie under the observer for the whole timeline; only when the observer
// ends does the adopting process take the child over and collect it.
#include "frame.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-zombie"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);
    (void)N; // read as every tree program does, used by none of this one's steps
    (void)D;

    int pid = fork();
    switch (pid) {
    case -1:
        std::perror("Can't fork");
        std::exit(1);
    case 0:
        // The child: end at once. Nobody collects us while the observer runs.
        std::exit(0);
    default:
        // The observer: watch the zombie through all three checkpoints.
        return frame::timeline(frame::forktree);
    }
}
