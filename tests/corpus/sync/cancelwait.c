/* A thread cancelled while it waits on a condition: the C library takes the
 * mutex back before the cleanup handler, which unlocks it. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t state_changed = PTHREAD_COND_INITIALIZER;

static void release(void *m) {
    pthread_mutex_unlock(m);
}

static void *waiter(void *arg) {
    (void)arg;
    pthread_mutex_lock(&state_lock);
    pthread_cleanup_push(release, &state_lock);
    for (;;)
        pthread_cond_wait(&state_changed, &state_lock);
    pthread_cleanup_pop(1);
    return NULL;
}

int main(void) {
    pthread_t t;
    void *result;
    pthread_create(&t, NULL, waiter, NULL);
    usleep(50000);
    pthread_cancel(t);
    pthread_join(t, &result);
    pthread_mutex_lock(&state_lock);
    printf("cancelled %d\n", result == PTHREAD_CANCELED);
    pthread_mutex_unlock(&state_lock);
    return 0;
}
