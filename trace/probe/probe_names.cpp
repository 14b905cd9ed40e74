// The names a program gives its threads, for the tracer to name their lanes
// as the program does. The name is copied into the record itself: the
// tracer may read the record after the program has reused the buffer.
#include "probe_lib.h"

#include <pthread.h>
#include <string.h>

extern "C" {

int pthread_setname_np(pthread_t thread, const char *name) {
    static auto real = probe_lib::next<int (*)(pthread_t, const char *)>("pthread_setname_np");
    int r = real(thread, name);
    uint64_t bytes[2] = {0, 0};
    if (r == 0)
        strncpy(reinterpret_cast<char *>(bytes), name, sizeof bytes - 1);
    // At once: the tracer must tell the named thread by its pthread_t
    // while that thread is still there (an ended one's is used again).
    probe_lib::send_now(probe::thread_name, pthread_equal(thread, pthread_self()) ? 0 : thread, r,
                        0, bytes[0], bytes[1]);
    return r;
}

} // extern "C"
