// What a task's descriptor is (a pipe of the run and which end, the
// terminal, a file, a socket pair's end, a named pipe), and what its memory
// holds at an address: the two things the tracer reads of a stopped task
// at nearly every call it is told of.
#include "tracer_state.h"

namespace trace::tracing {

json Tracer::fd_target(pid_t pid, int fd) {
    Proc *p = proc(pid);
    if (p && fd >= 0 && fd <= 2) {
        auto it = p->low_fds.find(fd);
        if (it != p->low_fds.end())
            return it->second;
    }
    std::string link = procfs::fd_link(pid, fd);
    json j;
    if (link.empty()) {
        j = {{"kind", "closed"}};
    } else if (link.rfind("pipe:", 0) == 0) {
        auto id = pipe_ids_.find(link);
        if (id == pipe_ids_.end()) {
            j = {{"kind", "other"}, {"path", link}};
        } else {
            int flags = procfs::fd_flags(pid, fd);
            j = {{"kind", "pipe"},
                 {"pipe", id->second},
                 {"end", (flags & O_ACCMODE) == O_WRONLY ? "write" : "read"}};
        }
    } else if (link.rfind("/dev/pts/", 0) == 0 || link.rfind("/dev/tty", 0) == 0 ||
               link == "/dev/console") {
        j = {{"kind", "tty"}, {"path", link}};
    } else if (auto end = socket_ends_.find(link); end != socket_ends_.end()) {
        j = end->second;
    } else if (auto fifo = fifo_ids_.find(link); fifo != fifo_ids_.end()) {
        int flags = procfs::fd_flags(pid, fd);
        j = {{"kind", "pipe"},
             {"pipe", fifo->second},
             {"end", (flags & O_ACCMODE) == O_WRONLY ? "write" : "read"},
             {"path", link}};
    } else if (link[0] == '/') {
        j = {{"kind", "file"}, {"path", link}};
    } else {
        j = {{"kind", "other"}, {"path", link}};
    }
    if (p && fd >= 0 && fd <= 2)
        p->low_fds[fd] = j;
    return j;
}

void Tracer::forget_fd(pid_t pid, int fd) {
    if (Proc *p = proc(pid))
        p->low_fds.erase(fd);
}

std::string Tracer::data_at(pid_t pid, uint64_t addr, long len, bool *truncated) {
    if (len <= 0 || addr == 0)
        return "";
    size_t n = static_cast<size_t>(std::min<long>(len, 4096));
    if (truncated)
        *truncated = len > 4096;
    std::string buf(n, '\0');
    iovec local{buf.data(), n};
    iovec remote{reinterpret_cast<void *>(addr), n}; // NOLINT(performance-no-int-to-ptr)
    ssize_t got = process_vm_readv(pid, &local, 1, &remote, 1, 0);
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

} // namespace trace::tracing
