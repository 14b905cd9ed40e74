// Sleeps and waits for a signal in the model. A sleep comes from the
// kernel's side (nanosleep, clock_nanosleep: any process, any form of
// sleeping) and, for sleep() in the program's own processes, also from the
// interposing library, which knows of cancellation: where both tell the
// same sleep, the library's is kept. A wait for a signal (pause,
// sigsuspend, sigtimedwait) is a stretch of its own that ends at the signal
// that woke it: sigtimedwait takes the signal itself and says which; pause
// and sigsuspend return once a handler has run, and the delivery seen right
// at their end is the one.
#include "model_build.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace trace::detail {

namespace {

// How much a record of the library and the kernel's stops can disagree on
// the edges of one sleep, and how late a delivery may come after the end of
// the wait it ended.
constexpr double same_sleep = 0.01;
constexpr double woke_within = 0.05;

bool from_kernel(const Stretch &s) {
    return s.args.contains("call");
}

} // namespace

std::string sleep_label(double seconds) {
    if (seconds == std::floor(seconds))
        return std::to_string(static_cast<long>(seconds)) + " s";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", seconds);
    return buf;
}

void Builder::on_sigwait(const Event &e) {
    lane(e.tid, e.pid, e.t);
    Stretch s = blocked(e, "sigwait", str_arg(e.args, "signal"));
    s.args = e.args;
    s.args.erase("since");
    stretch(e.tid, s);
}

void Builder::settle_sleeps() {
    for (auto &[tid, l] : lanes) {
        auto &st = l.stretches;
        // The kernel's sleep inside the library's record of the same call.
        std::vector<Stretch> kept;
        for (const auto &s : st) {
            bool covered = s.kind == "sleep" && from_kernel(s) &&
                           std::any_of(st.begin(), st.end(), [&](const Stretch &p) {
                               return p.kind == "sleep" && !from_kernel(p) &&
                                      s.from >= p.from - same_sleep &&
                                      (p.open || s.to <= p.to + same_sleep);
                           });
            if (!covered)
                kept.push_back(s);
        }
        st = std::move(kept);
        // What woke a wait for a signal, or cut a sleep short.
        for (auto &s : st) {
            bool needs = (s.kind == "sigwait" && !s.args.contains("signal") && !s.open &&
                          str_arg(s.args, "errno") != "EAGAIN") ||
                         (s.kind == "sleep" && bool_arg(s.args, "woken", false));
            if (!needs)
                continue;
            for (const auto &k : l.marks)
                if (k.kind == "signal" && k.t >= s.to - same_sleep && k.t <= s.to + woke_within) {
                    s.args["signal"] = str_arg(k.args, "signal");
                    if (k.args.contains("from"))
                        s.args["from"] = k.args["from"];
                    if (s.kind == "sigwait")
                        s.label = str_arg(k.args, "signal");
                    break;
                }
        }
    }
}

} // namespace trace::detail
