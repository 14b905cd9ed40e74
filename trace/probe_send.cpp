// The interposing library's hand-over of records: each one made in the
// program's memory and handed to the tracer by the trapped marker call,
// which the tracer's filter stops and which then fails harmlessly with
// EINVAL, as prctl does for an option it does not know.
#include "probe_lib.h"

#include <errno.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace probe_lib {

void send(probe::Op op, uint64_t a, int64_t result, int err, uint64_t b, uint64_t c,
          int64_t since) {
    int saved = errno;
    probe::Record r{op, err, result, a, b, c, since, now_ns()};
    syscall(SYS_prctl, probe::marker, &r, sizeof r, 0, 0);
    errno = saved;
}

void send_now(probe::Op op, uint64_t a, int64_t result, int err, uint64_t b, uint64_t c,
              int64_t since) {
    send(op, a, result, err, b, c, since);
}

} // namespace probe_lib
