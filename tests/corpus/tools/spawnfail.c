/* spawnfail DIR: starts programs that are not there or cannot run, as a
 * learner's launcher does, and prints what each attempt gave. DIR gets two
 * files of its own: one that is not executable, one that is executable but
 * holds no program. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static void make_file(const char *path, mode_t mode) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd >= 0) {
        write(fd, "just some words\n", 16);
        close(fd);
    }
    chmod(path, mode);
}

/* A vfork child that runs path with execv (no PATH search) and reports. */
static void try_execv(const char *path) {
    pid_t c = vfork();
    if (c == 0) {
        char *argv[] = {(char *)path, NULL};
        execv(path, argv);
        _exit(errno == ENOENT ? 127 : 126);
    }
    int st = 0;
    waitpid(c, &st, 0);
    printf("execv %s: status %d\n", path, WEXITSTATUS(st));
}

int main(int argc, char **argv) {
    if (argc < 2)
        return 2;
    char plain[4096], words[4096];
    snprintf(plain, sizeof plain, "%s/plain.txt", argv[1]);
    snprintf(words, sizeof words, "%s/words.sh", argv[1]);
    make_file(plain, 0644);
    make_file(words, 0755);

    pid_t pid;
    char *args[] = {"no-such-program", "x", NULL};
    int r = posix_spawnp(&pid, "no-such-program", NULL, NULL, args, environ);
    printf("posix_spawnp no-such-program: %s\n", strerrorname_np(r));

    pid_t c = vfork();
    if (c == 0) {
        execlp("no-such-program", "no-such-program", (char *)NULL);
        _exit(127);
    }
    int st = 0;
    waitpid(c, &st, 0);
    printf("execlp no-such-program: status %d\n", WEXITSTATUS(st));

    try_execv(plain);
    try_execv(words);

    char *ls[] = {"true", NULL};
    r = posix_spawnp(&pid, "true", NULL, NULL, ls, environ);
    waitpid(pid, &st, 0);
    printf("posix_spawnp true: %d, status %d\n", r, WEXITSTATUS(st));
    return 0;
}
