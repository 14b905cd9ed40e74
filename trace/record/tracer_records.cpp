// The hand-over of the interposing library's records (see probe.h): the
// marker call, and the reading of a thread's buffer, which happens at every
// stop of a thread that has one, so that a record is read no later than
// the next thing the kernel tells of that thread.
#include "tracer_state.h"

#include <cstddef>

namespace trace::tracing {

namespace {

// An address in the traced program's memory, as process_vm_readv takes it.
void *remote(uint64_t addr) {
    return reinterpret_cast<void *>(addr); // NOLINT(performance-no-int-to-ptr)
}

} // namespace

void Tracer::to_monotonic(probe::Record &r) const {
    if (!(r.op & probe::tsc_stamped))
        return;
    r.op &= ~probe::tsc_stamped;
    r.t_ns = stamps_.ns_of(r.t_ns);
    r.since_ns = stamps_.ns_of(r.since_ns);
}

void Tracer::on_marker(Task &t, const Pending &pc) {
    uint64_t record = pc.args[1], size = pc.args[2], buffer = pc.args[3], flags = pc.args[4];
    // Every tick handed over from here on is older than this point.
    stamps_.mark_now();
    if (buffer != 0 && buffer != t.buffer) {
        t.buffer = buffer;
        drain(t);
    }
    if (flags & probe::release_buffer)
        t.buffer = 0;
    if (record == 0 || size != sizeof(probe::Record))
        return;
    probe::Record r{};
    std::string raw = data_at(t.tid, record, sizeof r);
    if (raw.size() != sizeof r)
        return;
    std::memcpy(&r, raw.data(), sizeof r);
    to_monotonic(r);
    t.last_record_ns = std::max(t.last_record_ns, r.t_ns);
    on_record(t, r);
}

void Tracer::drain(Task &t) {
    // Every tick in the buffer is older than this point, which is older
    // than the stop's own time.
    if (t.buffer != 0)
        stamps_.mark_now();
    t.last_stop = now();
    if (t.buffer == 0)
        return;
    probe::Buffer head{};
    constexpr size_t head_bytes = offsetof(probe::Buffer, records);
    iovec local{&head, head_bytes};
    iovec there{remote(t.buffer), head_bytes};
    if (process_vm_readv(t.tid, &local, 1, &there, 1, 0) != static_cast<ssize_t>(head_bytes) ||
        head.capacity != probe::buffer_capacity) {
        // Not the library's any more: nothing to read there again.
        t.buffer = 0;
        return;
    }
    // The lock it waits for now, or 0, read at every stop after its
    // records: at its end (or the trace's) a lock it never got is told as
    // still waited for.
    auto asking = [&]() {
        t.lock_asked = head.asking;
        int64_t since = head.asking_since_ns;
        if (head.asking_clock & probe::tsc_stamped)
            since = stamps_.ns_of(since);
        t.lock_asked_since = record_time(since);
    };
    uint32_t n = std::min(head.count, head.capacity);
    if (n == 0) {
        asking();
        return;
    }
    std::vector<probe::Record> records(n);
    iovec into{records.data(), n * sizeof(probe::Record)};
    iovec from{remote(t.buffer + head_bytes), n * sizeof(probe::Record)};
    ssize_t got = process_vm_readv(t.tid, &into, 1, &from, 1, 0);
    uint32_t zero = 0;
    iovec zero_local{&zero, sizeof zero};
    iovec zero_remote{remote(t.buffer), sizeof zero};
    process_vm_writev(t.tid, &zero_local, 1, &zero_remote, 1, 0);
    if (got < 0) {
        asking();
        return;
    }
    records.resize(static_cast<size_t>(got) / sizeof(probe::Record));
    // The records belong to the thread that wrote them, which a vfork child
    // running on its parent's buffer is not.
    Task *owner = &t;
    if (head.owner != t.tid)
        if (auto it = tasks_.find(head.owner); it != tasks_.end())
            owner = &it->second;
    for (auto &r : records) {
        to_monotonic(r);
        // A slot left from an earlier round, which the thread had taken but
        // not filled again when it stopped.
        if (r.t_ns < owner->last_record_ns)
            continue;
        owner->last_record_ns = r.t_ns;
        on_record(*owner, r);
    }
    asking();
}

} // namespace trace::tracing
