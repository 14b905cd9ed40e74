// lockpair-trace: lockpair-backoff with every try of `tf1` on `m2` shown.
//
// `tf1` locks `m1`, tries `m2` and prints "TEST: 0" when it got it or
// "TEST: 16" (EBUSY) when `tf2` holds it and `tf1` must back off; `tf2`
// locks `m2`, tries `m1` and prints nothing. Both give back `m1` first,
// then `m2`, so a `tf1` that waited for `m1` through `tf2`'s critical
// section often finds `m2` still held: the busy code shows up right there.
#include "frame.h"

// One attempt of worker k: lock `first`, try `second`; with both, run the
// critical section and give them back; with `second` busy, give back
// `first` alone. A traced worker prints the try's result while it still
// holds what it took, before it acts on it.
static void take_pair(int k, pthread_mutex_t *first, pthread_mutex_t *second, bool traced) {
    int r;
    pthread_mutex_lock(first);
    pthread_cleanup_push(frame::give_back, first);
    r = pthread_mutex_trylock(second);
    if (r == 0) {
        pthread_cleanup_push(frame::give_back, second);
        if (traced)
            std::printf("TEST: %d\n", r);
        frame::critical_section(k);
        pthread_cleanup_pop(0);
    } else if (traced) {
        std::printf("TEST: %d\n", r);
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
        take_pair(1, &m1, &m2, true);
    }
    pthread_exit(nullptr);
}

static void *tf2(void *) {
    while (run.load(frame::relaxed) > 0) {
        frame::reseed(3);
        sleep(choose(3));
        if (run.load(frame::relaxed) == 0)
            break;
        take_pair(2, &m2, &m1, false);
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
