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
    // The hold's depth: only a recursive mutex is taken again by its holder.
    auto take = [&](double t, nlohmann::json &a) {
        nlohmann::json held = {{"mutex", mutex}};
        if (e.args.contains("object")) // a spin lock
            held["object"] = e.args["object"];
        int depth = take_hold(e.tid, mutex, "hold", t, held);
        if (depth > 1)
            a["depth"] = depth;
    };
    nlohmann::json result = e.args.contains("result") ? e.args["result"] : nlohmann::json(0);
    if (e.kind == Kind::lock) {
        Stretch w = blocked(e, "lock_wait", mutex);
        w.args = {{"mutex", mutex}};
        if (w.open || w.to > w.from)
            stretch(e.tid, w);
        if (w.open)
            return;
        nlohmann::json a = e.args;
        // EOWNERDEAD is a lock taken all the same: its last holder had died.
        if (is_ok(result) || (result.is_string() && result == "EOWNERDEAD"))
            take(e.t, a);
        mark(e.tid, "lock", mutex, e.t, a);
    } else if (e.kind == Kind::trylock) {
        bool ok = is_ok(result);
        nlohmann::json a = e.args;
        if (ok)
            take(e.t, a);
        mark(e.tid, "trylock", ok ? mutex : mutex + " busy", e.t, a);
    } else {
        bool cleanup = bool_arg(e.args, "cleanup", false);
        nlohmann::json a = e.args;
        auto it = holds.find(key);
        // A refused unlock (an error-checking mutex that this thread does
        // not hold) ends no hold; one of a mutex taken again ends one level.
        if (!is_ok(result) || (it != holds.end() && depths[key] > 1)) {
            if (is_ok(result))
                end_hold(e.tid, mutex, e.t, &a);
            mark(e.tid, cleanup ? "cleanup" : "unlock", mutex, e.t, a);
            return;
        }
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
            depths.erase(it->first);
            holds.erase(it);
        }
        mark(e.tid, cleanup ? "cleanup" : "unlock", mutex, e.t, a);
    }
}

// Many pairs of one thread on one mutex, told as one stretch: while it
// lasts the thread takes and gives back the mutex over and over, so it
// holds no mutex across the stretch (the other threads' turns fall inside).
void Builder::on_lock_run(const Event &e) {
    lane(e.tid, e.pid, e.t);
    Stretch s = blocked(e, "lock_run", str_arg(e.args, "mutex", "mutex"));
    s.args = e.args;
    s.args.erase("since");
    s.args.erase("pairs_id");
    stretch(e.tid, s);
}

void Builder::on_rounds(const Event &e) {
    lane(e.tid, e.pid, e.t);
    Stretch s = blocked(e, "rounds", str_arg(e.args, "objects", "calls"));
    s.args = e.args;
    s.args.erase("since");
    // The signals it tells of end waits as those told one by one do; their
    // times are not drawn.
    if (s.args.contains("signals") && s.args["signals"].is_array()) {
        for (const auto &sig : s.args["signals"])
            if (sig.contains("t") && sig["t"].is_array())
                for (const auto &t : sig["t"])
                    if (t.is_number())
                        wakes.push_back({e.tid, e.pid, t.get<double>(),
                                         str_arg(sig, "cond", "condition"),
                                         bool_arg(sig, "broadcast", false)});
        s.args.erase("signals");
    }
    // The bytes its writes put into a pipe and its reads took out, as one
    // write and one read at its end: matched with the other side's as the
    // calls told one by one are.
    if (s.args.contains("pipes") && s.args["pipes"].is_array())
        for (const auto &p : s.args["pipes"]) {
            int pipe = int_arg(p, "pipe");
            long bytes = long_arg(p, "bytes", 0);
            if (pipe <= 0 || bytes <= 0)
                continue;
            if (str_arg(p, "end") == "write")
                in_flight[pipe].push_back({e.tid, e.t, "", bytes, 0, true});
            else
                reads_of[pipe].push_back({e.tid, e.t, "", bytes, 0, true});
        }
    stretch(e.tid, s);
}

} // namespace trace::detail
