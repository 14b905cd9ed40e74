// forktree-fanout: a middle process fans out N children and leaves them
// orphaned; the observer watches them under the adopting process.
//
// Child D (counted from 1) sleeps 2 seconds, the others 4, so the listing at
// 3 seconds has lost it and the one at 5 seconds has lost them all.
#include "frame.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-fanout"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);

    if (fork() == 0) {
        // The middle process. A fork that fails leaves that place empty.
        for (int i = 0; i < N; i++) {
            if (fork() == 0) {
                // A child: never back into the loop, or it would fork too.
                sleep(i + 1 == D ? 2 : 4);
                std::exit(0);
            }
        }
        std::exit(0);
    }

    // The observer, also when the fork failed. Its only child is the middle
    // process, so this returns once the whole fan-out has been forked.
    wait(nullptr);
    return frame::timeline(frame::forktree);
}
