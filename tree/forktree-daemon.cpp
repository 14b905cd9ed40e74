// forktree-daemon: a chain of forks in which every member but the last ends
// at once, so that the last one runs the timeline after the shell has taken
// the terminal back.
//
// The survivor is an orphan under the adopting process, yet it keeps the
// starting process's group, session and terminal: forking alone makes no
// daemon, and its listings show exactly that.
#include "frame.h"

#include <cstdlib>
#include <unistd.h>

// Forks n times, one member from another, and returns only in the last one.
// The second argument is taken and ignored.
void demonize(int n, int d) {
    (void)d;
    int count = 0;
    while (count < n) {
        // The parent ends here, and so does a member whose fork failed: then
        // the chain is over and nobody runs the timeline.
        if (fork() != 0)
            std::exit(0);
        count++;
    }
}

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-daemon"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);

    demonize(N, D);
    // The survivor: generation N, or the starting process itself for N <= 0.
    frame::timeline(frame::forktree);
    return 0;
}
