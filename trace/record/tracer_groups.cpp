// Whom a kill that names no single process reaches: kill(0, sig) the
// sender's own process group, kill(-PGID, sig) (and killpg) that group,
// kill(-1, sig) every process the sender may signal. The members are the
// run's processes in that group at the moment of the call, their groups
// read from /proc then (a run has a handful of processes, and group kills
// are rare), so that each delivery can be drawn from the sender.
#include "tracer_state.h"

namespace trace::tracing {

json Tracer::kill_reach(pid_t sender, pid_t target) {
    json members = json::array();
    json out;
    if (target == -1) {
        // Every process but process 1 and the sender itself.
        for (const auto &[pid, p] : procs_)
            if (!p.ended && p.exit_status.is_null() && p.fold < 0 && pid != sender && pid != 1)
                members.push_back(pid);
        out["all"] = true;
    } else {
        pid_t group = target == 0 ? procfs::pgid_of(sender) : -target;
        for (const auto &[pid, p] : procs_)
            if (!p.ended && p.exit_status.is_null() && p.fold < 0 && procfs::pgid_of(pid) == group)
                members.push_back(pid);
        out["group"] = group;
    }
    out["members"] = members;
    return out;
}

} // namespace trace::tracing
