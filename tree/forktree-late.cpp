// forktree-late: one fork at the first checkpoint. Parent and child each
// take one listing; the child takes its own two seconds later, as an orphan.
//
// The parent's listing shows the child under it; the child's shows it under
// the adopting process, with the group and session it was born with.
#include "frame.h"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-late"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);
    (void)D; // read as every tree program does; only N matters here

    sleep(1);
    frame::banner(frame::forktree_short, 1);

    if (N > 0) {
        // A failed fork is not 0 and takes the parent's path: one listing.
        if (fork() == 0) {
            // The late child: outlive the parent, so our listing sees
            // ourselves adopted.
            sleep(2);
        }
        frame::listing(frame::forktree_short);
        std::exit(0);
    }

    // No fork: the rest of the timeline, in the starting process alone.
    frame::listing(frame::forktree_short);
    frame::second_checkpoint(frame::forktree_short);
    frame::third_checkpoint(frame::forktree_short);
    return 0;
}
