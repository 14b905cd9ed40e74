/* A bounded buffer: a producer and a consumer thread, a semaphore counting
 * the free slots, one counting the full ones, a mutex around the buffer. */
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>

/* The producer passes the numbers 0 to ITEMS - 1 through a ring of SLOTS ints, and the consumer
   stores their sum in main's variable, which main prints after both joins. Each item turns an
   empty slot into a full one and back. */
#define SLOTS 3
#ifndef ITEMS
#define ITEMS 12
#endif

static int buffer[SLOTS];
static int in, out;
static sem_t empty_slots, full_slots;
static pthread_mutex_t buffer_lock = PTHREAD_MUTEX_INITIALIZER;

static void *producer(void *arg) {
    (void)arg;
    for (int i = 0; i < ITEMS; i++) {
        /* The slot is waited for before the mutex is taken: a producer sleeping here with
           buffer_lock held would keep the consumer from ever freeing one. */
        sem_wait(&empty_slots);
        pthread_mutex_lock(&buffer_lock);
        buffer[in] = i;
        in = (in + 1) % SLOTS;
        pthread_mutex_unlock(&buffer_lock);
        sem_post(&full_slots);
    }
    return NULL;
}

static void *consumer(void *arg) {
    long sum = 0;
    for (int i = 0; i < ITEMS; i++) {
        sem_wait(&full_slots);
        pthread_mutex_lock(&buffer_lock);
        sum += buffer[out];
        out = (out + 1) % SLOTS;
        pthread_mutex_unlock(&buffer_lock);
        sem_post(&empty_slots);
    }
    *(long *)arg = sum;
    return NULL;
}

int main(void) {
    long sum = 0;
    pthread_t p, c;
    sem_init(&empty_slots, 0, SLOTS);
    sem_init(&full_slots, 0, 0);
    pthread_create(&p, NULL, producer, NULL);
    pthread_create(&c, NULL, consumer, &sum);
    pthread_join(p, NULL);
    pthread_join(c, NULL);
    /* With 12 items this is 0 + 1 + ... + 11 = 66. */
    printf("sum %ld\n", sum);
    sem_destroy(&empty_slots);
    sem_destroy(&full_slots);
    return 0;
}
