/* Readers and writers on one read-write lock: three readers that read a
 * while together, two writers that each change the value alone. */
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

/* Readers keep the lock shared across a sleep, so that their holds can overlap, while each
   increment of the value is made under an exclusive hold. main joins all the threads before it
   tries the lock itself and prints the value: 2 writers times 3 rounds gives 6. */
static pthread_rwlock_t table_lock = PTHREAD_RWLOCK_INITIALIZER;
static int value;

static void *reader(void *arg) {
    (void)arg;
    for (int i = 0; i < 3; i++) {
        pthread_rwlock_rdlock(&table_lock);
        int seen = value;
        usleep(20000);
        (void)seen;
        pthread_rwlock_unlock(&table_lock);
        usleep(5000);
    }
    return NULL;
}

static void *writer(void *arg) {
    (void)arg;
    for (int i = 0; i < 3; i++) {
        usleep(10000);
        pthread_rwlock_wrlock(&table_lock);
        value++;
        usleep(10000);
        pthread_rwlock_unlock(&table_lock);
    }
    return NULL;
}

int main(void) {
    pthread_t r[3], w[2];
    for (int i = 0; i < 3; i++)
        pthread_create(&r[i], NULL, reader, NULL);
    for (int i = 0; i < 2; i++)
        pthread_create(&w[i], NULL, writer, NULL);
    for (int i = 0; i < 3; i++)
        pthread_join(r[i], NULL);
    for (int i = 0; i < 2; i++)
        pthread_join(w[i], NULL);
    /* With every thread joined nobody holds the lock, so the try succeeds; the unlock is tied to
       that success. */
    if (pthread_rwlock_trywrlock(&table_lock) == 0)
        pthread_rwlock_unlock(&table_lock);
    printf("value %d\n", value);
    return 0;
}
