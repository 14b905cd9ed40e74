// forktree-countdown: a middle process counts down from N, forking a child
// per step, and leaves the children orphaned.
//
// The child forked while one more fork is still to come, the second-to-last,
// sleeps D seconds; the others sleep 5. So D alone decides in which listings
// the selected child appears, and with D above 5 it outlives the observer.
#include "frame.h"

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-countdown"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);

    if (fork() == 0) {
        // The middle process. The countdown stops at 0; a negative start
        // would never meet 0 on its way down, so it forks nothing instead.
        int remaining = N;
        while (remaining > 0) {
            remaining--;
            if (fork() == 0) {
                // A child. sleep takes an unsigned count: a negative D would
                // become a sleep of many years, so it ends at once instead.
                sleep(remaining == 1 ? (D < 0 ? 0 : D) : 5);
                std::exit(0);
            }
            // A fork that fails is passed over: that step has no child.
        }
        std::exit(0);
    }

    // The observer, also when the fork failed. Its only child is the middle
    // process, so this returns once the whole countdown has been forked.
    wait(nullptr);
    return frame::timeline(frame::forktree);
}
