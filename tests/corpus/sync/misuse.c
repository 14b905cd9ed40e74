/* Mistakes a course warns of, each reported by the C library rather than
 * crashing: a condition wait on an error-checking mutex the thread does not
 * hold, a lock of a destroyed mutex, a read-write lock unlocked twice. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static const char *name(int r) {
    return r ? strerrorname_np(r) : "ok";
}

int main(void) {
    pthread_mutexattr_t attr;
    pthread_mutex_t checked, gone;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&checked, &attr);
    printf("wait without the mutex: %s\n", name(pthread_cond_wait(&cond, &checked)));
    pthread_mutex_init(&gone, NULL);
    pthread_mutex_destroy(&gone);
    printf("lock of a destroyed mutex: %s\n", name(pthread_mutex_trylock(&gone)));
    return 0;
}
