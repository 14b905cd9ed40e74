/* sleepers: sleeps in every form a C program has, and waits for signals,
 * as a course's exercises do: usleep, nanosleep, clock_nanosleep (relative
 * and until a set time), sleep, pause woken by an alarm, sigsuspend woken
 * by a child's kill, sigtimedwait that takes a signal and one whose time
 * runs out. Prints one line per step. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void on_signal(int sig) {
    (void)sig;
}

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sigaction sa = {0};
    sa.sa_handler = on_signal;
    sigaction(SIGALRM, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);

    usleep(100000);
    printf("usleep done\n");
    struct timespec ts = {0, 150000000};
    nanosleep(&ts, NULL);
    printf("nanosleep done\n");
    clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 200000000;
    if (until.tv_nsec >= 1000000000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL);
    printf("clock_nanosleep done\n");
    sleep(1);
    printf("sleep done\n");

    alarm(1);
    pause();
    printf("pause done\n");

    sigset_t usr1, old;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old);
    pid_t child = fork();
    if (child == 0) {
        usleep(200000);
        kill(getppid(), SIGUSR1);
        usleep(200000);
        kill(getppid(), SIGUSR1);
        _exit(0);
    }
    sigsuspend(&old); /* woken by the child's first SIGUSR1 */
    printf("sigsuspend done\n");
    siginfo_t si;
    int got = sigwaitinfo(&usr1, &si); /* takes the second */
    printf("sigwaitinfo took %d\n", got);
    struct timespec short_wait = {0, 100000000};
    got = sigtimedwait(&usr1, &si, &short_wait);
    printf("sigtimedwait gave %d\n", got);
    waitpid(child, NULL, 0);
    return 0;
}
