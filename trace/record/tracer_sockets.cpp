// Named pipes made in the run (mkfifo) are pipes too, found by their path
// in the descriptors open on them.
//
// A socket pair made in the run: two connected sockets, each end both
// writing and reading. What one end writes, the other reads, so the pair
// is told as two pipes of the run, one per direction: the first carries
// what fd sv[0] sends to sv[1], the second the way back. Each end's target
// names both (sends, gets), so that a write and a read on it land on the
// right one.
#include "tracer_state.h"

#include <sys/stat.h>

namespace trace::tracing {

void Tracer::socketpair_made(Task &t, long rval, double t_now) {
    if (rval != 0)
        return;
    const Pending &pc = t.pending;
    std::string raw = data_at(t.pid, pc.args[3], 2 * sizeof(int));
    if (raw.size() != 2 * sizeof(int))
        return;
    int sv[2];
    std::memcpy(sv, raw.data(), sizeof sv);
    forget_fd(t.pid, sv[0]);
    forget_fd(t.pid, sv[1]);
    std::string ends[2] = {procfs::fd_link(t.pid, sv[0]), procfs::fd_link(t.pid, sv[1])};
    if (ends[0].empty() || ends[1].empty())
        return;
    // Pipe IDs are numbered in one row with the pipes' (see pipe2).
    int there = static_cast<int>(pipe_ids_.size()) + 1;
    pipe_ids_[ends[0]] = there;
    int back = static_cast<int>(pipe_ids_.size()) + 1;
    pipe_ids_[ends[1]] = back;
    socket_ends_[ends[0]] = {
        {"kind", "socket"}, {"path", ends[0]}, {"sends", there}, {"gets", back}};
    socket_ends_[ends[1]] = {
        {"kind", "socket"}, {"path", ends[1]}, {"sends", back}, {"gets", there}};
    emit(t_now, t.pid, t.tid, Kind::socketpair,
         {{"pipes", {there, back}}, {"fds", {sv[0], sv[1]}}});
}

} // namespace trace::tracing

namespace trace::tracing {

// mknod(path, mode, dev), mknodat(dirfd, path, mode, dev): only a named
// pipe matters, and its path as the descriptors open on it will show it.
bool Tracer::fifo_entry(Task &t, Pending &pc) {
    bool at = pc.call == Call::mknodat;
    if ((pc.args[at ? 2 : 1] & S_IFMT) != S_IFIFO)
        return false;
    std::string path = data_at(t.pid, pc.args[at ? 1 : 0], 4096);
    if (auto nul = path.find('\0'); nul != std::string::npos)
        path.resize(nul);
    if (path.empty())
        return false;
    if (path[0] != '/') {
        auto dirfd = static_cast<int>(pc.args[0]);
        std::string dir =
            at && dirfd != AT_FDCWD ? procfs::fd_link(t.pid, dirfd) : procfs::cwd_of(t.pid);
        path = dir + "/" + path;
    }
    pc.before = {{"path", path}};
    return true;
}

void Tracer::fifo_made(Task &t, long rval, double t_now) {
    if (rval != 0)
        return;
    std::string path = t.pending.before.value("path", "");
    int id = static_cast<int>(pipe_ids_.size()) + 1;
    pipe_ids_["fifo:" + path] = id; // keeps pipe IDs in one row
    fifo_ids_[path] = id;
    if (!fold_of(t.pid))
        emit(t_now, t.pid, t.tid, Kind::fifo, {{"pipe", id}, {"path", path}});
}

} // namespace trace::tracing
