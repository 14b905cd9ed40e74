/* Two threads count to 200 each under one spin lock. */
#include <pthread.h>
#include <stdio.h>

/* main sets up the spin lock before either thread starts and reads the counter after both joins,
   so the print needs no lock. */
static pthread_spinlock_t count_spin;
static long counter;

static void *count(void *arg) {
    (void)arg;
    for (int i = 0; i < 200; i++) {
        pthread_spin_lock(&count_spin);
        /* Without the lock, two threads could read the same old value and lose a count. */
        counter++;
        pthread_spin_unlock(&count_spin);
    }
    return NULL;
}

int main(void) {
    pthread_t a, b;
    pthread_spin_init(&count_spin, PTHREAD_PROCESS_PRIVATE);
    pthread_create(&a, NULL, count, NULL);
    pthread_create(&b, NULL, count, NULL);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    pthread_spin_destroy(&count_spin);
    printf("counter %ld\n", counter);
    return 0;
}
