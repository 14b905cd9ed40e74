// The classic deadlock: two threads take mutexes a and b in opposite orders,
// and a barrier makes sure each holds its first before it asks for its
// second. Neither ever gets it; main waits for one forever.
#include <pthread.h>

#include <cstdio>

pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
pthread_barrier_t both;

void *one(void *) {
    pthread_mutex_lock(&a);
    pthread_barrier_wait(&both);
    pthread_mutex_lock(&b);
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    return nullptr;
}

void *two(void *) {
    pthread_mutex_lock(&b);
    pthread_barrier_wait(&both);
    pthread_mutex_lock(&a);
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&b);
    return nullptr;
}

int main() {
    pthread_barrier_init(&both, nullptr, 2);
    pthread_t t1, t2;
    pthread_create(&t1, nullptr, one, nullptr);
    pthread_create(&t2, nullptr, two, nullptr);
    pthread_join(t1, nullptr);
    pthread_join(t2, nullptr);
    std::puts("never printed");
    return 0;
}
