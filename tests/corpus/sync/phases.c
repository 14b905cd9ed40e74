/* Four workers in three phases: none starts a phase before all have ended
 * the one before, which a barrier sees to. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#define WORKERS 4
#define PHASES 3

static pthread_barrier_t phase_end;
static int serials;
static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;

static void *worker(void *arg) {
    long id = (long)arg;
    for (int p = 0; p < PHASES; p++) {
        usleep((useconds_t)(2000 * (id + 1)));
        if (pthread_barrier_wait(&phase_end) == PTHREAD_BARRIER_SERIAL_THREAD) {
            pthread_mutex_lock(&count_lock);
            serials++;
            pthread_mutex_unlock(&count_lock);
        }
    }
    return NULL;
}

int main(void) {
    pthread_t t[WORKERS];
    pthread_barrier_init(&phase_end, NULL, WORKERS);
    for (long i = 0; i < WORKERS; i++)
        pthread_create(&t[i], NULL, worker, (void *)i);
    for (int i = 0; i < WORKERS; i++)
        pthread_join(t[i], NULL);
    pthread_barrier_destroy(&phase_end);
    printf("serial threads %d\n", serials);
    return 0;
}
