// forktree-doubling: every process forks after the first checkpoint and
// again after the second, so one, then two, then four processes list.
//
// The results of the forks are ignored: parent and child run the same
// remaining steps, and a fork that fails just leaves that process without
// the child.
#include "frame.h"

#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-doubling"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);
    (void)N; // read as every tree program does, used by none of this one's steps
    (void)D;

    frame::first_checkpoint(frame::forktree);
    (void)fork(); // the starting process and its first child
    frame::second_checkpoint(frame::forktree);
    (void)fork(); // each of them once more: a second child and a grandchild
    return frame::third_checkpoint(frame::forktree);
}
