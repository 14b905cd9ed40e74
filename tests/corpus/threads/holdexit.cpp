// A thread that returns still holding a mutex, and a robust mutex whose
// holder ends: the next lock of it answers EOWNERDEAD, and main makes it
// consistent again.
#include <errno.h>
#include <pthread.h>

#include <cstdio>

pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t robust;

void *forgetful(void *) {
    pthread_mutex_lock(&m);
    return nullptr; // never unlocks m
}

void *dies(void *) {
    pthread_mutex_lock(&robust);
    return nullptr;
}

int main() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&robust, &attr);
    pthread_t t;
    pthread_create(&t, nullptr, forgetful, nullptr);
    pthread_join(t, nullptr);
    pthread_create(&t, nullptr, dies, nullptr);
    pthread_join(t, nullptr);
    int r = pthread_mutex_lock(&robust);
    if (r == EOWNERDEAD)
        pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
    std::printf("robust lock: %s\n", r == EOWNERDEAD ? "EOWNERDEAD" : "ok");
    return 0;
}
