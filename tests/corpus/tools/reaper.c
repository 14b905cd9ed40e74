/* reaper: a session manager in small, as a container's init or a desktop's
 * user manager is: it takes the orphans of everything below it
 * (PR_SET_CHILD_SUBREAPER) and collects each the moment it ends, then ends
 * with the command it started. */
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: reaper COMMAND [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("reaper: PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    pid_t command = fork();
    if (command < 0) {
        perror("reaper: fork");
        return 1;
    }
    if (command == 0) {
        execvp(argv[1], argv + 1);
        perror(argv[1]);
        _exit(127);
    }
    int status = 0, st;
    pid_t ended;
    while ((ended = wait(&st)) > 0)
        if (ended == command)
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
}
