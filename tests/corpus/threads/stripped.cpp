// Threads and a mutex of a program stripped of its symbols: nothing names
// them, so they are named by the order they came in.
#include <pthread.h>

#include <cstdio>

static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
static int count;

static void *worker(void *) {
    pthread_mutex_lock(&m);
    ++count;
    pthread_mutex_unlock(&m);
    return nullptr;
}

int main() {
    pthread_t t[2];
    for (auto &x : t)
        pthread_create(&x, nullptr, worker, nullptr);
    for (auto &x : t)
        pthread_join(x, nullptr);
    std::printf("count %d\n", count);
    return 0;
}
