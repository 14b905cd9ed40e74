// forktree-indexed: a middle process fans out N children, numbered from 0,
// and leaves them orphaned; the observer keeps calling wait for them.
//
// Child D (counted from 0) sleeps 2 seconds, the others 4. The observer's
// waits after its first one find no child of its own: the orphans belong to
// the adopting process now, so each wait fails at once and the timeline
// keeps its pace.
#include "frame.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-indexed"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);

    if (fork() == 0) {
        // The middle process. A fork that fails leaves its index empty.
        for (int i = 0; i < N; i++) {
            if (fork() == 0) {
                // A child: never back into the loop, or it would fork too.
                sleep(i == D ? 2 : 4);
                std::exit(1);
            }
        }
        std::exit(1);
    }

    // The observer, also when the fork failed: then this wait finds no child
    // and the timeline runs over an empty tree.
    wait(nullptr);
    sleep(1);
    frame::banner(frame::forktree, 1);
    frame::listing(frame::forktree);
    sleep(2);
    wait(nullptr); // the middle process is gone already: nothing to collect
    frame::banner(frame::forktree, 2);
    frame::listing(frame::forktree);
    sleep(2);
    for (int i = 0; i < N; i++)
        wait(nullptr); // one per child, none of which is ours any longer
    frame::banner(frame::forktree, 3);
    return frame::listing(frame::forktree);
}
