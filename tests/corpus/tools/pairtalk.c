/* pairtalk: a parent and its child talk over a socket pair, as a course's
 * exercise on socketpair(2) does: the parent asks, the child answers, both
 * on the pair's two ends, and each prints what it got. */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 1;
    pid_t c = fork();
    if (c == 0) {
        close(sv[0]);
        char buf[64] = {0};
        ssize_t n = read(sv[1], buf, sizeof buf - 1);
        printf("child got %zd bytes: %s\n", n, buf);
        fflush(stdout);
        write(sv[1], "pong", 4);
        close(sv[1]);
        _exit(0);
    }
    close(sv[1]);
    write(sv[0], "ping", 4);
    char buf[64] = {0};
    ssize_t n = read(sv[0], buf, sizeof buf - 1);
    waitpid(c, NULL, 0);
    printf("parent got %zd bytes: %s\n", n, buf);
    return 0;
}
