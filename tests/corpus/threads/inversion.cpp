// Two threads take mutexes a and b in opposite orders, but never at the same
// time (main joins the first before it starts the second): this run ends,
// another run could deadlock.
#include <pthread.h>

#include <cstdio>

pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;
int total;

void *one(void *) {
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&b);
    ++total;
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
    return nullptr;
}

void *two(void *) {
    pthread_mutex_lock(&b);
    pthread_mutex_lock(&a);
    ++total;
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&b);
    return nullptr;
}

int main() {
    pthread_t t;
    pthread_create(&t, nullptr, one, nullptr);
    pthread_join(t, nullptr);
    pthread_create(&t, nullptr, two, nullptr);
    pthread_join(t, nullptr);
    std::printf("total %d\n", total);
    return 0;
}
