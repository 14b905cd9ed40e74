// Mutexes in the model: a lock is a wait stretch (while it blocked) and then
// a hold stretch until the unlock, a trylock takes the mutex or is marked
// busy, and an unlock, by the holder or by a cleanup handler, ends the hold.
#include "model_build.h"

#include <algorithm>
#include <utility>

namespace trace::detail {

void Builder::on_mutex(const Event &e) {
    lane(e.tid, e.pid, e.t);
    std::string mutex = str_arg(e.args, "mutex", str_arg(e.args, "addr", "mutex"));
    auto key = std::make_pair(e.tid, mutex);
    auto take = [&](double t) {
        Stretch h;
        h.kind = "hold";
        h.label = mutex;
        h.from = t;
        h.to = t;
        h.args = {{"mutex", mutex}};
        holds[key] = h;
    };
    nlohmann::json result = e.args.contains("result") ? e.args["result"] : nlohmann::json(0);
    if (e.kind == "lock") {
        Stretch w = blocked(e, "lock_wait", mutex);
        w.args = {{"mutex", mutex}};
        if (w.open || w.to > w.from)
            stretch(e.tid, w);
        if (w.open)
            return;
        mark(e.tid, "lock", mutex, e.t, e.args);
        // EOWNERDEAD is a lock taken all the same: its last holder had died.
        if (is_ok(result) || (result.is_string() && result == "EOWNERDEAD"))
            take(e.t);
    } else if (e.kind == "trylock") {
        bool ok = is_ok(result);
        mark(e.tid, "trylock", ok ? mutex : mutex + " busy", e.t, e.args);
        if (ok)
            take(e.t);
    } else {
        bool cleanup = bool_arg(e.args, "cleanup", false);
        nlohmann::json a = e.args;
        auto it = holds.find(key);
        // Unlocking a default mutex that another thread holds releases it
        // all the same: that thread's hold ends here.
        if (it == holds.end())
            it = std::find_if(holds.begin(), holds.end(), [&](const auto &h) {
                return h.first.second == mutex && lanes[h.first.first].pid == e.pid;
            });
        if (it != holds.end()) {
            if (it->first.first != e.tid)
                a["held_by"] = it->first.first;
            it->second.to = e.t;
            stretch(it->first.first, it->second);
            holds.erase(it);
        }
        mark(e.tid, cleanup ? "cleanup" : "unlock", mutex, e.t, a);
    }
}

} // namespace trace::detail
