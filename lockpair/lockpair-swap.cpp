// lockpair-swap: the back-off protocol of lockpair-backoff, with each worker
// giving back its own first mutex first.
//
// `tf1` locks `m1`, tries `m2` and gives back `m1`, then `m2`; `tf2` locks
// `m2`, tries `m1` and gives back `m2`, then `m1`. The mutex a worker gives
// back last is the one the other worker waits for in its blocking lock, so
// by the time that waiter gets it, the other mutex is already free: a worker
// that had to wait finds its second mutex free and never backs off then.
#include "frame.h"

// One attempt of worker k: lock `first`, try `second`; with both, run the
// critical section and give back `first`, then `second`; with `second`
// busy, give back `first` alone.
static void take_pair(int k, pthread_mutex_t *first, pthread_mutex_t *second) {
    int r;
    pthread_mutex_lock(first);
    pthread_cleanup_push(frame::give_back, first);
    r = pthread_mutex_trylock(second);
    if (r == 0) {
        pthread_cleanup_push(frame::give_back, second);
        frame::critical_section(k);
        pthread_cleanup_pop(0);
    }
    pthread_cleanup_pop(0);
    if (r != 0) {
        // Back off: `second` belongs to the other worker, which may be
        // waiting for `first` right now.
        pthread_mutex_unlock(first);
        return;
    }
    pthread_mutex_unlock(first);
    pthread_mutex_unlock(second);
}

// A worker's loop: a random pause of 1 to 3 seconds, then one attempt. A
// worker whose pause ends in the last second of the run leaves without
// touching a mutex.
static void *tf1(void *) {
    while (run.load(frame::relaxed) > 0) {
        frame::reseed(2);
        sleep(choose(3));
        if (run.load(frame::relaxed) == 0)
            break;
        take_pair(1, &m1, &m2);
    }
    pthread_exit(nullptr);
}

static void *tf2(void *) {
    while (run.load(frame::relaxed) > 0) {
        frame::reseed(3);
        sleep(choose(3));
        if (run.load(frame::relaxed) == 0)
            break;
        take_pair(2, &m2, &m1);
    }
    pthread_exit(nullptr);
}

int main() {
    frame::seed();
    frame::start(tf1, tf2);
    frame::monitor();
    frame::join_all();
    return 0;
}
