// Test helper: mutex calls in numbers and in ways of ending that the
// interposing library's records must survive.
//
//   recorder count N     four threads, N lock/unlock pairs each on one mutex
//   recorder threads N   N threads one after another, ten pairs each
//   recorder fork N      N pairs, a fork whose child makes N more and exits,
//                        N more in the parent after the child's end
//   recorder kill N      N pairs in a thread, then SIGKILL from main
//   recorder abort N     N pairs, then abort()
//   recorder switch N    N pairs on one mutex, N on another, N on the first
//   recorder deadlock 0  two threads take two mutexes in opposite orders and
//                        wait for each other until the run is interrupted
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
long pairs = 0;
long counter = 0;

void lock_pairs(long n) {
    for (long i = 0; i < n; ++i) {
        pthread_mutex_lock(&m);
        ++counter;
        pthread_mutex_unlock(&m);
    }
}

void *worker(void *) {
    lock_pairs(pairs);
    return nullptr;
}

pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER, b = PTHREAD_MUTEX_INITIALIZER;
pthread_barrier_t both;

void *one_way(void *) {
    pthread_mutex_lock(&a);
    pthread_barrier_wait(&both);
    pthread_mutex_lock(&b);
    return nullptr;
}

void *other_way(void *) {
    pthread_mutex_lock(&b);
    pthread_barrier_wait(&both);
    pthread_mutex_lock(&a);
    return nullptr;
}

void *ten(void *) {
    lock_pairs(10);
    return nullptr;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 3)
        return 2;
    pairs = std::atol(argv[2]);
    const char *mode = argv[1];
    if (std::strcmp(mode, "count") == 0) {
        pthread_t t[4];
        for (auto &th : t)
            pthread_create(&th, nullptr, worker, nullptr);
        for (auto &th : t)
            pthread_join(th, nullptr);
        return counter == 4 * pairs ? 0 : 1;
    }
    if (std::strcmp(mode, "threads") == 0) {
        for (long i = 0; i < pairs; ++i) {
            pthread_t t;
            pthread_create(&t, nullptr, ten, nullptr);
            pthread_join(t, nullptr);
        }
        return 0;
    }
    if (std::strcmp(mode, "fork") == 0) {
        lock_pairs(pairs);
        pid_t child = fork();
        if (child == 0) {
            lock_pairs(pairs);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        lock_pairs(pairs);
        return 0;
    }
    if (std::strcmp(mode, "kill") == 0) {
        pthread_t t;
        pthread_create(&t, nullptr, worker, nullptr);
        // The worker is done with its pairs when counter says so; it is
        // then killed with the whole process before it could stop.
        for (;;) {
            pthread_mutex_lock(&m);
            bool done = counter == pairs;
            pthread_mutex_unlock(&m);
            if (done)
                break;
            usleep(1000);
        }
        kill(getpid(), SIGKILL);
    }
    if (std::strcmp(mode, "deadlock") == 0) {
        pthread_barrier_init(&both, nullptr, 2);
        pthread_t t1, t2;
        pthread_create(&t1, nullptr, one_way, nullptr);
        pthread_create(&t2, nullptr, other_way, nullptr);
        pthread_join(t1, nullptr);
        pthread_join(t2, nullptr);
        return 0;
    }
    if (std::strcmp(mode, "switch") == 0) {
        pthread_mutex_t other = PTHREAD_MUTEX_INITIALIZER;
        lock_pairs(pairs);
        for (long i = 0; i < pairs; ++i) {
            pthread_mutex_lock(&other);
            pthread_mutex_unlock(&other);
        }
        lock_pairs(pairs);
        return 0;
    }
    if (std::strcmp(mode, "abort") == 0) {
        lock_pairs(pairs);
        abort();
    }
    return 2;
}
