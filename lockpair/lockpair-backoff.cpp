// lockpair-backoff: two workers take two mutexes in opposite orders without
// deadlocking, because each only tries its second mutex and backs off when
// it is busy.
//
// `tf1` locks `m1` and tries `m2`; `tf2` locks `m2` and tries `m1`. A worker
// waits only for its first mutex and only while it holds nothing, so the two
// can never wait for each other. Both give back `m1` first, then `m2`: a
// `tf1` that waited for `m1` through `tf2`'s critical section may thus find
// `m2` still held and have to back off. The trace line "run:thread." shows
// once a second which worker is in its critical section.
#include "frame.h"

// One attempt of worker k: lock `first`, try `second`; with both, run the
// critical section and give them back; with `second` busy, give back
// `first` alone.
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
    pthread_mutex_unlock(&m1);
    pthread_mutex_unlock(&m2);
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
    std::puts("true");
    frame::start(tf1, tf2);
    frame::monitor();
    frame::join_all();
    return 0;
}
