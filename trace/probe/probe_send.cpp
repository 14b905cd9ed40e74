// The interposing library's hand-over of records. A record costs the
// program a clock read and a few stores into its thread's buffer; the
// thread stops for the tracer only when the buffer is full, when a record
// must be read before the program goes on (send_now), and when the thread
// ends. The tracer empties the buffer at every other stop of the thread as
// well, and at its exit stop, so that a thread killed in the middle of its
// work loses nothing it had written.
#include "probe_lib.h"

#include <errno.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace probe_lib {

bool tsc_stamps = false;

namespace {

// Before any other constructor of the library's, so that a record made in
// one of them has the clock every later record has. (One made in another
// library's constructor, earlier still, says which clock its own is.)
__attribute__((constructor(101))) void choose_clock() {
#if defined(__x86_64__)
    // CPUID 0x80000007, EDX bit 8: the counter is invariant.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx))
        tsc_stamps = (edx & (1U << 8)) != 0;
#endif
}

// A record's op with the clock its times are on.
uint32_t clocked(probe::Op op) {
    return tsc_stamps ? op | probe::tsc_stamped : op;
}

// initial-exec: the library is preloaded, so its thread-local word sits in
// the static block and costs no call to reach.
__attribute__((tls_model("initial-exec"))) thread_local probe::Buffer *mine = nullptr;

void marker(const probe::Record *r, probe::Buffer *b, unsigned long flags = 0) {
    syscall(SYS_prctl, probe::marker, r, r ? sizeof *r : 0, b, flags);
}

// The thread's buffer, mapped at its first record (threads that only sleep
// or join never need one), or nullptr when no memory can be had: then every
// record is handed over at once, as a stop of its own.
probe::Buffer *buffer() {
    if (mine && mine->capacity != 0)
        return mine;
    if (!mine) {
        void *m = mmap(nullptr, probe::buffer_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        // A fork's child must not hand over its parent's records as its own.
        madvise(m, probe::buffer_bytes, MADV_WIPEONFORK);
        mine = static_cast<probe::Buffer *>(m);
    }
    mine->count = 0;
    mine->capacity = probe::buffer_capacity;
    mine->owner = static_cast<int32_t>(syscall(SYS_gettid));
    marker(nullptr, mine); // the tracer learns where this thread's records are
    return mine;
}

// Hands a full buffer over, and returns where the next record goes. With
// no tracer to empty it (the library loaded by hand, or its tracer gone)
// the records are dropped rather than written past its end.
uint32_t hand_over(probe::Buffer *buf) {
    marker(nullptr, buf);
    if (buf->count >= buf->capacity)
        buf->count = 0;
    return buf->count;
}

} // namespace

namespace {

// send() and send_release(), with the record's time taken by `when`.
template <typename When>
void send_at(probe::Op op, uint64_t a, int64_t result, int err, uint64_t b, uint64_t c,
             int64_t since, When when) {
    int saved = errno;
    probe::Buffer *buf = buffer();
    if (!buf) {
        int64_t t = when();
        probe::Record r{clocked(op), err, result, a, b, c, since == began_now ? t : since, t};
        marker(&r, nullptr);
    } else {
        // The slot is taken before it is filled: a signal handler that
        // makes records of its own between the two takes the next one.
        uint32_t at = buf->count;
        if (at >= buf->capacity)
            at = hand_over(buf);
        buf->count = at + 1;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        int64_t t = when();
        buf->records[at] = {clocked(op), err, result, a, b, c, since == began_now ? t : since, t};
        // Full to the last slot: handed over here, wherever this is. Most
        // buffers go at a safe point before that (see room()).
        if (buf->count >= buf->capacity)
            hand_over(buf);
    }
    errno = saved;
}

} // namespace

void send(probe::Op op, uint64_t a, int64_t result, int err, uint64_t b, uint64_t c,
          int64_t since) {
    send_at(op, a, result, err, b, c, since, stamp);
}

void send_release(probe::Op op, uint64_t a) {
    send_at(op, a, 0, 0, 0, 0, 0, stamp_before_release);
}

void asking(uint64_t mutex, int64_t since) {
    int saved = errno;
    probe::Buffer *buf = buffer();
    if (buf) {
        buf->asking_since_ns = since;
        buf->asking_clock = tsc_stamps ? probe::tsc_stamped : 0;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        buf->asking = mutex;
    } else if (mutex != 0) {
        probe::Record r{clocked(probe::lock_begin), 0, 0, mutex, 0, 0, since, stamp()};
        marker(&r, nullptr);
    }
    errno = saved;
}

void room() {
    // The last slots are kept for records made while a mutex is held: a
    // thread that stopped for the tracer there would keep every other
    // thread that wants the mutex waiting, and make a contended counter
    // many times slower than the stop itself costs.
    constexpr uint32_t held_slots = 64;
    if (mine && mine->capacity != 0 && mine->count + held_slots >= mine->capacity) {
        int saved = errno;
        hand_over(mine);
        errno = saved;
    }
}

void send_now(probe::Op op, uint64_t a, int64_t result, int err, uint64_t b, uint64_t c,
              int64_t since) {
    int saved = errno;
    int64_t t = stamp();
    probe::Record r{clocked(op), err, result, a, b, c, since == began_now ? t : since, t};
    // The buffer goes with it, if the thread has one: its records came first.
    marker(&r, mine && mine->capacity != 0 ? mine : nullptr);
    errno = saved;
}

void cancelled_in(void *op) {
    send(probe::cancelled, *static_cast<const probe::Op *>(op));
}

void release_buffer() {
    if (!mine)
        return;
    int saved = errno;
    if (mine->capacity != 0)
        marker(nullptr, mine, probe::release_buffer);
    munmap(mine, probe::buffer_bytes);
    mine = nullptr;
    errno = saved;
}

} // namespace probe_lib
