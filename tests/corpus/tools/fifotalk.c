/* fifotalk DIR: a parent and its child talk through a named pipe that the
 * parent makes with mkfifo in DIR, as a course's exercise on FIFOs does:
 * the child opens it for writing and sends a line, the parent reads it. */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    char path[4096];
    snprintf(path, sizeof path, "%s/talk.fifo", argv[1]);
    if (mkfifo(path, 0600) != 0)
        return 1;
    pid_t c = fork();
    if (c == 0) {
        int fd = open(path, O_WRONLY);
        write(fd, "hello through the fifo\n", 23);
        close(fd);
        _exit(0);
    }
    int fd = open(path, O_RDONLY);
    char buf[64] = {0};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    waitpid(c, NULL, 0);
    printf("parent got %zd bytes: %s", n, buf);
    unlink(path);
    return 0;
}
