// forktree-pidtable: a middle process fans out N children and leaves them
// orphaned; every fork result is kept in a table of process ids.
//
// The observer forks the middle process and waits for it; the middle process
// forks N children one after another and exits at once, so the children are
// taken over by the adopting process while they sleep. Child D (counted from
// 1) sleeps 2 seconds, the others 4, so the listings lose it first.
#include "frame.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    if (!frame::have_args(argc, argv, "forktree-pidtable"))
        return 2;
    int N = std::atoi(argv[1]);
    int D = std::atoi(argv[2]);

    // Entry 0 is the observer's fork, entry i the middle process's i-th. The
    // table is made before the first fork so that every process gets its own
    // copy; for N below 1 only entry 0 is ever written. calloc rather than a
    // plain multiplication: for a huge N the size must fail, not wrap.
    std::size_t entries = N < 1 ? 1 : static_cast<std::size_t>(N) + 1;
    auto *pid = static_cast<std::int32_t *>(std::calloc(entries, sizeof(std::int32_t)));
    if (pid == nullptr) {
        std::fputs("Can't allocate the pid table.\n", stderr);
        std::exit(1);
    }

    pid[0] = fork();
    switch (pid[0]) {
    case -1:
        std::fwrite("Fork failed.\n", 1, 13, stderr);
        std::exit(1);
    case 0:
        // The middle process: fork the children without waiting for any.
        for (int i = 1; i <= N; i++) {
            pid[i] = fork();
            switch (pid[i]) {
            case -1:
                // The children forked so far go on; the observer still
                // collects us and runs its timeline over them.
                std::fwrite("Fork failed.\n", 1, 13, stderr);
                std::exit(1);
            case 0:
                // A child: never back into the loop, or it would fork too.
                sleep(i == D ? 2 : 4);
                std::exit(0);
            }
        }
        // Our exit orphans every child at once.
        std::exit(0);
    }

    // The observer: its only child is the middle process, so this returns
    // once every fork of the fan-out has been made.
    wait(nullptr);
    frame::timeline(frame::forktree);
    std::free(pid);
    return 0;
}
