/* A thread holds a mutex for 300 ms; another gives up after 50 ms with
 * pthread_mutex_timedlock, then waits on a condition that no one signals
 * with pthread_cond_timedwait. */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t guard = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t never = PTHREAD_COND_INITIALIZER;

static struct timespec in_ms(long ms) {
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_nsec += ms * 1000000L;
    at.tv_sec += at.tv_nsec / 1000000000L;
    at.tv_nsec %= 1000000000L;
    return at;
}

static void *holder(void *arg) {
    (void)arg;
    pthread_mutex_lock(&guard);
    usleep(300000);
    pthread_mutex_unlock(&guard);
    return NULL;
}

int main(void) {
    pthread_t h;
    pthread_create(&h, NULL, holder, NULL);
    usleep(50000);
    struct timespec at = in_ms(50);
    int r = pthread_mutex_timedlock(&guard, &at);
    printf("timedlock: %s\n", r == ETIMEDOUT ? "timed out" : "taken");
    if (r == 0)
        pthread_mutex_unlock(&guard);
    pthread_mutex_lock(&other);
    at = in_ms(50);
    r = pthread_cond_timedwait(&never, &other, &at);
    printf("timedwait: %s\n", r == ETIMEDOUT ? "timed out" : "woken");
    pthread_mutex_unlock(&other);
    pthread_join(h, NULL);
    return 0;
}
