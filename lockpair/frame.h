// The frame every lock pair program runs on: two workers `tf1` and `tf2`
// that take the mutexes `m1` and `m2`, a countdown thread `decr` that ends
// the run after about 20 seconds by cancelling both workers, and a monitor
// loop in the main thread that prints "run:thread." once a second.
//
// The programs differ only in their workers, so each program's source holds
// `tf1`, `tf2` and a `main` that reads as the steps it takes; everything
// that all four share lives here.
//
// How the run ends. Cancellation as the threads library gives it releases
// nothing: a worker cancelled in a step of its critical section would end
// holding both mutexes (in lockpair-ordered, one cancelled in its pause
// would end holding `m1`), and the other worker, waiting for one of them in
// a blocking lock, which is not a cancellation point, would wait for ever
// and never be joined. So every worker pushes a cleanup handler right after
// it takes a mutex and pops it, without running it, right before it gives
// that mutex back in the ordinary way. A cancelled worker thereby hands back
// exactly what it holds on its way out; the waiting worker gets the mutex,
// reaches its next cancellation point (the next sleep, or lockpair-trace's
// print) and ends there in turn, handing back what it took. Until `decr`
// makes its requests no handler ever runs, so nothing that happens before
// the end of the run depends on them.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The countdown: 20 at the start, 0 during the last second, -1 at the end.
// Shared without a lock, so every load and store must be indivisible;
// nothing else is published through it, so relaxed order is enough.
inline std::atomic<int> run{20};
// The worker in its critical section: 0 neither, 1 `tf1`, 2 `tf2`. Only a
// worker that holds both mutexes writes it.
inline std::atomic<int> thread{0};

inline pthread_mutex_t m1 = PTHREAD_MUTEX_INITIALIZER;
inline pthread_mutex_t m2 = PTHREAD_MUTEX_INITIALIZER;

inline pthread_t t1, t2, decr_thr;

// A number from 1 to n, from the process-wide generator that every thread
// shares and reseeds.
inline int choose(int n) {
    return std::rand() % n + 1;
}

namespace frame {

inline constexpr auto relaxed = std::memory_order_relaxed;

// Which threads exist. A handle of a thread that could not be created holds
// nothing valid: cancelling or joining it would be undefined.
inline bool have_t1, have_t2, have_decr;

// Cancels the workers that exist. A worker that has already ended on its own
// (main may even have joined it) is unaffected: glibc finds its thread gone
// on the kernel side and does nothing, and its descriptor stays mapped in the
// library's stack cache, since no thread is created after it.
inline void cancel_workers() {
    if (have_t1)
        pthread_cancel(t1);
    if (have_t2)
        pthread_cancel(t2);
}

// Cleanup handler for a mutex that a worker holds: runs only when the worker
// is cancelled while holding it (see the top of this file).
inline void give_back(void *mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t *>(mutex));
}

// A worker's seed for the pass it begins: the time in seconds times its
// multiplier, as an unsigned 32-bit product.
inline void reseed(unsigned multiplier) {
    std::srand(static_cast<unsigned>(std::time(nullptr)) * multiplier);
}

// The critical section of worker k, entered holding both mutexes: one to
// three one-second steps with k in `thread`, then 0 again before the
// mutexes are given back, so that the trace never shows 1 right after 2.
inline void critical_section(int k) {
    int n = choose(3);
    for (int i = 0; i < n; i++) {
        thread.store(k, relaxed);
        sleep(1);
    }
    thread.store(0, relaxed);
}

} // namespace frame

// The countdown: lowers `run` at once and then once a second. The test looks
// at the value before the decrement, so the pass that finds 0 still lowers it,
// to -1, and the cancellations follow about 20 seconds after the start.
inline void *decr(void *) {
    for (;;) {
        int taken = run.load(frame::relaxed);
        run.store(taken - 1, frame::relaxed);
        if (taken == 0)
            break;
        sleep(1);
    }
    frame::cancel_workers();
    pthread_exit(nullptr);
}

namespace frame {

// Main's seed: the time in seconds, its low 32 bits as an unsigned value.
inline void seed() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
}

// Creates `tf1`, `tf2` and, last, `decr`, so that both worker handles are
// stored before the countdown can cancel through them.
inline void start(void *(*w1)(void *), void *(*w2)(void *)) {
    have_t1 = pthread_create(&t1, nullptr, w1, nullptr) == 0;
    have_t2 = pthread_create(&t2, nullptr, w2, nullptr) == 0;
    have_decr = pthread_create(&decr_thr, nullptr, decr, nullptr) == 0;
    if (!have_decr) {
        // Nothing else would ever lower `run`: the workers would loop and the
        // monitor would print for ever. End the run now as the countdown's
        // last pass does, so that the joins below return.
        run.store(-1, relaxed);
        cancel_workers();
    }
}

// The monitor loop: the test comes first, so the first line goes out at
// once; no line follows the test that finds `run` at 0 or below. The line
// shows the value just tested, so a decrement in between cannot make it
// print a 0.
inline void monitor() {
    for (int now; (now = run.load(relaxed)) > 0;) {
        std::printf("%d:%d.\n", now, thread.load(relaxed));
        sleep(1);
    }
}

// Joins `tf1`, `tf2` and `decr`, in this order, each once.
inline void join_all() {
    if (have_t1)
        pthread_join(t1, nullptr);
    if (have_t2)
        pthread_join(t2, nullptr);
    if (have_decr)
        pthread_join(decr_thr, nullptr);
}

} // namespace frame
