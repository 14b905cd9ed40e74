/* leftzombie: the child ends at once; its parent never waits for it and
 * ends 0.1 s later, leaving it a zombie that whoever adopts the orphans
 * collects when the parent is gone. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    usleep(100000);
    printf("%d is a zombie\n", (int)child);
    return 0;
}
