#define _GNU_SOURCE
/* An error-checking mutex: relocking it is refused (EDEADLK), and so is an
 * unlock by a thread that does not hold it (EPERM); the holder's hold goes
 * on until its own unlock. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

static pthread_mutex_t checked;

static void *intruder(void *arg) {
    (void)arg;
    int r = pthread_mutex_unlock(&checked);
    printf("intruder unlock: %s\n", r ? strerrorname_np(r) : "ok");
    return NULL;
}

int main(void) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&checked, &attr);
    pthread_mutex_lock(&checked);
    int r = pthread_mutex_lock(&checked);
    printf("relock: %s\n", r ? strerrorname_np(r) : "ok");
    pthread_t t;
    pthread_create(&t, NULL, intruder, NULL);
    pthread_join(t, NULL);
    r = pthread_mutex_destroy(&checked);
    printf("destroy while locked: %s\n", r ? strerrorname_np(r) : "ok");
    pthread_mutex_unlock(&checked);
    pthread_mutex_destroy(&checked);
    return 0;
}
