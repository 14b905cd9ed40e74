/* The classic pipe between a parent and its child: the child writes N
 * numbered lines into the pipe, one write a line, and the parent reads
 * until end of file and says how many bytes it got. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    int lines = argc > 1 ? atoi(argv[1]) : 1000;
    int fd[2];
    if (pipe(fd) != 0) {
        perror("pipe");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        /* The writer: the read end is the parent's, and its own copy
         * would keep the parent from ever seeing end of file. */
        close(fd[0]);
        char line[32];
        for (int i = 0; i < lines; i++) {
            int n = snprintf(line, sizeof line, "line %d\n", i);
            if (write(fd[1], line, (size_t)n) != n)
                _exit(1);
        }
        close(fd[1]);
        _exit(0);
    }
    /* The reader: its copy of the write end closed, so that the child's
     * close is the last one and the read after the last line returns 0. */
    close(fd[1]);
    char buf[64];
    long total = 0;
    ssize_t got;
    while ((got = read(fd[0], buf, sizeof buf)) > 0)
        total += got;
    close(fd[0]);
    waitpid(child, NULL, 0);
    printf("%ld bytes\n", total);
    return 0;
}
