#include "rounds.h"

#include "args.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace trace::rounds {

namespace {

// One call as a step of a round: what makes two calls the same step (their
// kind, object, function and result, never their times or values), what
// the call takes or gives back, and how long it waited.
struct Step {
    std::string what;  // the same in every round
    std::string name;  // the object's name
    std::string holds; // the lock it takes or gives back, if any
    int delta = 0;     // +1 takes it, -1 gives it back
    double wait = -1;  // seconds waited, for a call that can wait
};

bool only_keys(const nlohmann::json &a, std::initializer_list<const char *> keys) {
    for (const auto &[key, value] : a.items())
        if (std::none_of(keys.begin(), keys.end(), [&](const char *k) { return key == k; }))
            return false;
    return true;
}

std::string result_of(const nlohmann::json &a) {
    if (!a.contains("result"))
        return "";
    return is_ok(a["result"]) ? "0" : str_arg(a, "result", "error");
}

// The step a call is, or nothing for a call that stands out or can never
// be one: an error, a long wait, a cancellation, a cleanup handler's
// unlock, a call still under way at the end, a lock that tells more than
// such locks do.
std::optional<Step> step_of(const Event &e) {
    const auto &a = e.args;
    if (!a.is_object())
        return std::nullopt;
    const std::string &k = e.kind;
    Step s;
    std::string result = result_of(a);
    auto waited = [&]() {
        s.wait = std::max(0.0, e.t - num_arg(a, "since", e.t));
        return s.wait < long_wait;
    };
    if (k == "lock" || k == "trylock" || k == "unlock") {
        s.name = str_arg(a, "mutex");
        s.holds = "mutex " + s.name;
        if (k == "lock") {
            if (!only_keys(a, {"mutex", "addr", "since", "result", "in", "call", "object"}) ||
                result != "0" || !waited())
                return std::nullopt;
            s.delta = 1;
        } else if (k == "trylock") {
            if (!only_keys(a, {"mutex", "addr", "result", "in", "object"}) ||
                (result != "0" && result != "EBUSY"))
                return std::nullopt;
            s.delta = result == "0" ? 1 : 0;
        } else {
            if (!only_keys(a, {"mutex", "addr", "object"}))
                return std::nullopt;
            s.delta = -1;
        }
        s.what =
            k + "/" + s.name + "/" + str_arg(a, "object") + "/" + str_arg(a, "call") + "/" + result;
    } else if (k == "sem_wait" || k == "sem_post") {
        s.name = str_arg(a, "sem");
        if (!only_keys(a, {"sem", "addr", "call", "since", "result", "value"}))
            return std::nullopt;
        if (k == "sem_wait") {
            bool tried = str_arg(a, "call") == "sem_trywait";
            if (!(result == "0" || (tried && result == "EAGAIN")) ||
                (a.contains("since") && !waited()))
                return std::nullopt;
        } else if (result != "0") {
            return std::nullopt;
        }
        s.what = k + "/" + s.name + "/" + str_arg(a, "call") + "/" + result;
    } else if (k == "rwlock" || k == "rwunlock") {
        s.name = str_arg(a, "rwlock");
        s.holds = "rwlock " + s.name;
        if (k == "rwlock") {
            if (!only_keys(a, {"rwlock", "addr", "mode", "call", "since", "result"}) ||
                (result != "0" && result != "EBUSY") || (a.contains("since") && !waited()))
                return std::nullopt;
            s.delta = result == "0" ? 1 : 0;
        } else {
            if (!only_keys(a, {"rwlock", "addr"}))
                return std::nullopt;
            s.delta = -1;
        }
        s.what =
            k + "/" + s.name + "/" + str_arg(a, "mode") + "/" + str_arg(a, "call") + "/" + result;
    } else if (k == "cond_signal") {
        // Its wake is matched with the waits from the time of each signal,
        // which the rounds event keeps.
        s.name = str_arg(a, "cond");
        if (!only_keys(a, {"cond", "addr", "broadcast"}))
            return std::nullopt;
        s.what = k + "/" + s.name + "/" + (bool_arg(a, "broadcast", false) ? "all" : "one");
    } else {
        return std::nullopt;
    }
    return s;
}

// What a step of the round is, for the outputs' words: the call's own
// facts without its times and values.
nlohmann::json call_of(const Event &e) {
    nlohmann::json c = {{"kind", e.kind}};
    for (const char *key :
         {"mutex", "sem", "rwlock", "cond", "broadcast", "object", "call", "mode"})
        if (e.args.contains(key))
            c[key] = e.args[key];
    if (e.args.contains("result"))
        c["result"] = result_of(e.args) == "0" ? nlohmann::json(0) : e.args["result"];
    return c;
}

// One thread's calls, in its own order: the event each one is, and the
// step (an index into the thread's list of distinct steps), or -1.
struct Thread {
    std::vector<std::size_t> at;
    std::vector<int> step;
    std::vector<Step> steps; // by the index of the event in `at`
};

// A round of `p` calls from `i` takes exactly what it gives back, and
// gives back nothing that it did not take.
bool balanced(const Thread &th, std::size_t i, std::size_t p) {
    std::map<std::string, int> depth;
    for (std::size_t j = i; j < i + p; ++j) {
        const Step &s = th.steps[j];
        if (s.delta == 0)
            continue;
        int &d = depth[s.holds];
        d += s.delta;
        if (d < 0)
            return false;
    }
    return std::all_of(depth.begin(), depth.end(), [](const auto &d) { return d.second == 0; });
}

struct Span {
    std::size_t from = 0, to = 0; // positions in the thread's list
    std::size_t round = 0;        // calls a round
    std::size_t count = 0;        // rounds told as one
};

// The longest runs of the same round, each of enough rounds to be told as
// one, scanning from the thread's first call: at each place the round that
// repeats over the most calls (the shortest one of those).
std::vector<Span> runs_of(const Thread &th) {
    std::vector<Span> out;
    std::size_t n = th.step.size();
    std::size_t i = 0;
    while (i < n) {
        if (th.step[i] < 0) {
            ++i;
            continue;
        }
        std::size_t best_p = 0, best_k = 0;
        for (std::size_t p = 1; p <= longest && i + p <= n; ++p) {
            if (th.step[i + p - 1] < 0)
                break; // every longer round holds that call too
            if (!balanced(th, i, p))
                continue;
            std::size_t k = 1;
            while (i + (k + 1) * p <= n &&
                   std::equal(th.step.begin() + static_cast<long>(i + k * p),
                              th.step.begin() + static_cast<long>(i + (k + 1) * p),
                              th.step.begin() + static_cast<long>(i)))
                ++k;
            if (k * p > best_k * best_p) {
                best_p = p;
                best_k = k;
            }
        }
        if (best_k >= 2 * kept + least) {
            out.push_back(
                {i + kept * best_p, i + (best_k - kept) * best_p, best_p, best_k - 2 * kept});
            i += best_k * best_p;
        } else {
            ++i;
        }
    }
    return out;
}

Event rounds_event(const Events &events, const Thread &th, const Span &r) {
    const Event &first = events[th.at[r.from]];
    const Event &last = events[th.at[r.to - 1]];
    nlohmann::json calls = nlohmann::json::array();
    std::vector<std::string> names;
    for (std::size_t j = r.from; j < r.from + r.round; ++j) {
        calls.push_back(call_of(events[th.at[j]]));
        const std::string &name = th.steps[j].name;
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    double waited = 0, longest_wait = 0;
    std::string longest_on;
    std::map<std::string, std::pair<int, double>> depth; // lock: held how deep, since when
    std::map<std::string, double> held;
    for (std::size_t j = r.from; j < r.to; ++j) {
        const Step &s = th.steps[j];
        const Event &e = events[th.at[j]];
        if (s.wait > 0) {
            waited += s.wait;
            if (s.wait > longest_wait) {
                longest_wait = s.wait;
                longest_on = s.name;
            }
        }
        if (s.delta == 0)
            continue;
        auto &[d, since] = depth[s.holds];
        if (s.delta > 0 && d++ == 0)
            since = e.t;
        if (s.delta < 0 && --d == 0)
            held[s.name] += e.t - since;
    }
    // Each signal's time, for the waits it ended.
    nlohmann::json signals = nlohmann::json::array();
    for (std::size_t j = 0; j < r.round; ++j) {
        const Event &c = events[th.at[r.from + j]];
        if (c.kind != "cond_signal")
            continue;
        nlohmann::json t = nlohmann::json::array();
        for (std::size_t at = r.from + j; at < r.to; at += r.round)
            t.push_back(events[th.at[at]].t);
        signals.push_back({{"cond", str_arg(c.args, "cond")},
                           {"broadcast", bool_arg(c.args, "broadcast", false)},
                           {"t", std::move(t)}});
    }
    std::string label;
    for (const auto &name : names)
        label += (label.empty() ? "" : ", ") + name;
    nlohmann::json a = {{"rounds", r.count},
                        {"calls", calls},
                        {"objects", label},
                        {"since", num_arg(first.args, "since", first.t)},
                        {"waited", waited},
                        {"longest_wait", longest_wait},
                        {"held", nlohmann::json(held)}};
    if (!longest_on.empty())
        a["longest_wait_on"] = longest_on;
    if (!signals.empty())
        a["signals"] = std::move(signals);
    return {last.t, last.pid, last.tid, "rounds", a};
}

} // namespace

Events summarise(const Events &events) {
    std::unordered_map<int, Thread> threads;
    std::unordered_map<std::string, int> ids;
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        Thread &th = threads[e.tid];
        th.at.push_back(i);
        std::optional<Step> s = step_of(e);
        if (!s) {
            th.step.push_back(-1);
            th.steps.emplace_back();
            continue;
        }
        auto id = ids.emplace(s->what, static_cast<int>(ids.size())).first->second;
        th.step.push_back(id);
        th.steps.push_back(std::move(*s));
    }
    // Each event told within a run: where its run's event stands instead
    // (its last call), or nothing.
    std::vector<char> dropped(events.size(), 0);
    std::map<std::size_t, Event> instead;
    for (const auto &[tid, th] : threads)
        for (const Span &r : runs_of(th)) {
            for (std::size_t j = r.from; j < r.to; ++j)
                dropped[th.at[j]] = 1;
            instead.emplace(th.at[r.to - 1], rounds_event(events, th, r));
        }
    if (instead.empty())
        return events;
    Events out;
    out.reserve(events.size() - std::count(dropped.begin(), dropped.end(), 1) + instead.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (auto it = instead.find(i); it != instead.end())
            out.push_back(std::move(it->second));
        else if (!dropped[i])
            out.push_back(events[i]);
    }
    return out;
}

} // namespace trace::rounds
