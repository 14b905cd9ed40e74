// Signals in the model: each delivery is marked on the task it reached, and
// paired with the kill that sent it (same signal, same target, the sender
// when the delivery names one), which draws the arrow from sender to target.
// A delivery that ended the task is kept as the cause of its death.
#include "model_build.h"

namespace trace::detail {

void Builder::on_signal(const Event &e) {
    Lane &l = lane(e.tid, e.pid, e.t);
    std::string sig = str_arg(e.args, "signal");
    int signo = int_arg(e.args, "signo");
    std::string effect = str_arg(e.args, "effect");
    mark(e.tid, "signal", sig + (effect.empty() ? "" : " " + effect), e.t, e.args);
    if (effect == "ended" && l.ended < 0 && !signal_death.count(e.tid))
        signal_death[e.tid] = {e.t, sig};
    int from = int_arg(e.args, "from", 0);
    for (auto it = kills.begin(); it != kills.end(); ++it) {
        bool same_signal = (signo && it->signo == signo) || (!sig.empty() && it->signal == sig);
        bool reaches = it->target == e.tid || it->target == e.pid;
        bool sender = from <= 0 || from == it->from_pid || from == it->from;
        if (same_signal && reaches && sender) {
            m.arrows.push_back({"signal",
                                it->signal,
                                it->from,
                                it->t,
                                e.tid,
                                e.t,
                                {{"signal", it->signal}, {"effect", effect}, {"call", it->call}}});
            kills.erase(it);
            break;
        }
    }
}

} // namespace trace::detail
