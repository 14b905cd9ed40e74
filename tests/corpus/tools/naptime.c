/* naptime: the parent sleeps 0.3 s while its child ends after 0.05 s. The
 * child's end sends the parent a SIGCHLD that it ignores: the sleep goes
 * on to its end, as it does untraced. */
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    if (fork() == 0) {
        usleep(50000);
        _exit(0);
    }
    struct timespec nap = {0, 300000000};
    nanosleep(&nap, NULL);
    wait(NULL);
    puts("done");
    return 0;
}
