// A signal sent to a process group (kill(0), kill(-PGID), killpg) or to
// every process the sender may signal (kill(-1)). The tracer names the
// group's members at the call; each of them is awaited as the target of a
// kill of its own, so that each delivery draws its arrow from the sender
// (model_signals.cpp), and one that never showed still gets its arrow at
// the end. The sender, when it is a member, gets no arrow to itself: its
// own delivery is a mark on its lane.
#include "model_build.h"

namespace trace::detail {

void Builder::group_kill(const Event &e, bool ok) {
    bool all = bool_arg(e.args, "all", false);
    int group = int_arg(e.args, "group", 0);
    if (!all && group <= 0)
        return; // a trace that did not say whom it reached
    if (auto it = lanes.find(e.tid);
        it != lanes.end() && !it->second.marks.empty() && it->second.marks.back().kind == "kill")
        it->second.marks.back().label =
            str_arg(e.args, "signal") + (all ? " to all" : " to group " + std::to_string(group));
    if (!ok || !e.args.contains("members") || !e.args["members"].is_array())
        return;
    for (const auto &member : e.args["members"]) {
        if (!member.is_number_integer() || member.get<int>() <= 0 || member.get<int>() == e.pid)
            continue;
        kills.push_back({e.tid, e.pid, e.t, member.get<int>(), int_arg(e.args, "signo"),
                         str_arg(e.args, "signal"), str_arg(e.args, "call", "kill")});
    }
}

} // namespace trace::detail
