// Test helper: many short-lived processes, the load under which a tracer
// might mistake a process being released for one adopted by process 0.
//
//   spawnloop N wait    forks N children one after another, each ends at
//                       once and is collected before the next is made
//   spawnloop N leave   forks N children that end at once and never
//                       collects them: its own end leaves N zombies to the
//                       adopter
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[]) {
    if (argc != 3)
        return 2;
    int n = std::atoi(argv[1]);
    bool wait_each = std::strcmp(argv[2], "wait") == 0;
    for (int i = 0; i < n; ++i) {
        pid_t c = fork();
        if (c == 0)
            _exit(0);
        if (c > 0 && wait_each)
            waitpid(c, nullptr, 0);
    }
    return 0;
}
