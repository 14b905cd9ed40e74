// forkhello: one fork, and both processes say who they are.
//
// The child prints its own id; the parent prints its own id and the fork's
// result, which is the child's id. Nothing is printed before the fork, so
// no half-filled output buffer is copied into the child and no line can
// come out twice. Neither process waits for the other: on a terminal the
// child's line may land before, between or after the parent's two lines.
#include <cstdio>
#include <unistd.h>

int main() {
    int pid = fork();
    switch (pid) {
    case 0:
        // The child.
        std::printf("Hello %d\n", getpid());
        return 0;
    default:
        // The parent. A failed fork's -1 lands here as well and is printed
        // as the child's id: no process was made, and nothing else changes.
        std::printf("My pid is %d\n", getpid());
        std::printf("MY child has %d\n", pid);
        return 0;
    }
}
