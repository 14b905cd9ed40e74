// An exec that failed: the kernel said no (no such file, no permission, not
// a program, too long an argument list, a file still open for writing), and
// the task goes on in its old program. A successful exec is told by its
// ptrace event (tracer_tasks.cpp); a failed one only by its exit stop, where
// its arguments are still in the task's memory as the caller left them.
//
// A PATH search (execvp, posix_spawnp, a shell's lookup) is a row of such
// failures, one per place tried, ended by the place where the program was
// found or by the caller giving up: each failure is one event here, and the
// model makes one step of the row.
#include "tracer_state.h"

#include <linux/audit.h>

namespace trace::tracing {

namespace {

// A list as long as a person reads; an E2BIG list is told by its error.
constexpr std::size_t most_args = 32;
constexpr long longest_arg = 256;

} // namespace

void Tracer::exec_failed(Task &t, long rval, double t_now) {
    if (rval >= 0)
        return;
    const Pending &pc = t.pending;
    bool at = pc.call == Call::execveat;
    std::string path = t.exec_path;
    t.exec_path.clear();
    if (at) {
        // execveat(dirfd, path, argv, envp, flags): a path relative to a
        // directory descriptor, or with AT_EMPTY_PATH the open file itself
        // (fexecve).
        auto dirfd = static_cast<int>(pc.args[0]);
        if (path.empty() || (pc.args[4] & AT_EMPTY_PATH))
            path = procfs::fd_link(t.pid, dirfd);
        else if (path[0] != '/' && dirfd != AT_FDCWD)
            path = procfs::fd_link(t.pid, dirfd) + "/" + path;
    }
    // The argument list: pointers of the task's own size, up to a null one.
    json argv = json::array();
    const std::size_t word = pc.arch == AUDIT_ARCH_X86_64 ? 8 : 4;
    uint64_t list = pc.args[at ? 2 : 1];
    std::string raw = data_at(t.pid, list, static_cast<long>(word * most_args));
    for (std::size_t i = 0; i + word <= raw.size(); i += word) {
        uint64_t ptr = 0;
        std::memcpy(&ptr, raw.data() + i, word); // little-endian: the low bytes first
        if (ptr == 0)
            break;
        std::string arg = data_at(t.pid, ptr, longest_arg);
        argv.push_back(arg.substr(0, arg.find('\0')));
    }
    emit(t_now, t.pid, t.tid, Kind::exec_failed,
         {{"call", at ? "execveat" : "execve"},
          {"path", path},
          {"argv", argv},
          {"errno", errno_name(static_cast<int>(-rval))}});
}

} // namespace trace::tracing
