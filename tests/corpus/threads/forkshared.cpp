// A mutex shared between a parent and the child it forks (in shared
// memory, process-shared): the same mutex in both, so the same name.
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main() {
    auto *own = new pthread_mutex_t;
    pthread_mutex_init(own, nullptr);
    pthread_mutex_lock(own);
    pthread_mutex_unlock(own);

    void *mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return 1;
    auto *shared = static_cast<pthread_mutex_t *>(mem);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(shared, &attr);
    pthread_mutex_lock(shared);
    pthread_mutex_unlock(shared);

    pid_t child = fork();
    if (child == 0) {
        pthread_mutex_lock(shared);
        std::puts("child has it");
        pthread_mutex_unlock(shared);
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    std::puts("parent done");
    return 0;
}
