// lockpair-ordered: two workers that take both mutexes in the same order,
// `m1` before `m2`, and so never deadlock and never back off.
//
// Each worker locks `m1`, pauses one second holding it, then locks `m2`.
// Whoever holds `m1` is the only one that can ask for `m2`, so a worker
// never waits while holding what the other one needs; the one that finds
// `m1` taken waits through the other's pause and whole critical section.
#include "frame.h"

// One turn of worker k: lock `m1`, pause, lock `m2`, run the critical
// section and give back `m1`, then `m2`.
static void take_pair(int k) {
    pthread_mutex_lock(&m1);
    pthread_cleanup_push(frame::give_back, &m1);
    sleep(1);
    pthread_mutex_lock(&m2);
    pthread_cleanup_push(frame::give_back, &m2);
    frame::critical_section(k);
    pthread_cleanup_pop(0);
    pthread_cleanup_pop(0);
    pthread_mutex_unlock(&m1);
    pthread_mutex_unlock(&m2);
}

// A worker's loop: a random pause of 1 to 3 seconds, then one turn. A
// worker whose pause ends in the last second of the run leaves without
// touching a mutex.
static void *tf1(void *) {
    while (run.load(frame::relaxed) > 0) {
        frame::reseed(2);
        sleep(choose(3));
        if (run.load(frame::relaxed) == 0)
            break;
        take_pair(1);
    }
    pthread_exit(nullptr);
}

static void *tf2(void *) {
    while (run.load(frame::relaxed) > 0) {
        frame::reseed(3);
        sleep(choose(3));
        if (run.load(frame::relaxed) == 0)
            break;
        take_pair(2);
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
