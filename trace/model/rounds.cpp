#include "rounds.h"

#include "args.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trace::rounds {

namespace detail {

// One call as a step of a round: what makes two calls the same step (their
// kind, object, function and result, never their times or values), what
// the call takes or gives back, and how long it waited.
struct Step {
    std::string what;  // the same in every round
    std::string name;  // the object's name
    std::string holds; // the lock it takes or gives back, if any
    int delta = 0;     // +1 takes it, -1 gives it back
    double wait = -1;  // seconds waited, for a call that can wait
    std::string flow;  // a pipe's write or read: "write", "read"
    int pipe = 0;      // and which pipe
    long bytes = 0;    // and how many bytes it moved
};

// A call as the stage holds it until it knows whether it is told whole.
struct Item {
    Event e;
    Step s;
    int id = -1; // the step's number: the same for the same step
};

// The totals of the rounds told as one, as they are folded in.
struct Totals {
    std::size_t rounds = 0;
    double since = -1, to = 0;
    double waited = 0, longest_wait = 0;
    std::string longest_on;
    std::map<std::string, double> held;
    std::map<std::string, std::pair<int, double>> depth; // lock: held how deep, since when
    std::vector<std::vector<double>> signals;            // by call of the round
    std::map<std::pair<std::string, int>, long> moved;   // bytes by way ("write", pipe)

    void add(const std::vector<Item> &round) {
        ++rounds;
        signals.resize(round.size());
        for (std::size_t j = 0; j < round.size(); ++j) {
            const Item &it = round[j];
            if (since < 0)
                since = num_arg(it.e.args, "since", it.e.t);
            to = it.e.t;
            if (it.s.wait > 0) {
                waited += it.s.wait;
                if (it.s.wait > longest_wait) {
                    longest_wait = it.s.wait;
                    longest_on = it.s.name;
                }
            }
            if (it.e.kind == Kind::cond_signal)
                signals[j].push_back(it.e.t);
            if (!it.s.flow.empty())
                moved[{it.s.flow, it.s.pipe}] += it.s.bytes;
            if (it.s.delta == 0)
                continue;
            auto &[d, from] = depth[it.s.holds];
            if (it.s.delta > 0 && d++ == 0)
                from = it.e.t;
            if (it.s.delta < 0 && --d == 0)
                held[it.s.name] += it.e.t - from;
        }
    }
};

} // namespace detail

namespace {

using detail::Item;
using detail::Step;
using detail::Totals;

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
    const std::string k(e.kind_text());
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
    } else if (k == "write" || k == "read") {
        // Bytes into or out of one of the run's pipes, on a descriptor of
        // the program's own (0 to 2 are what it says or hears: its lines are
        // told whole). The bytes themselves differ round by round; the
        // rounds event keeps how many went each way, so that the pipe's
        // bytes still add up from its writes to its reads.
        const auto &target = a.contains("target") ? a["target"] : nlohmann::json();
        long moved = long_arg(a, "result", -1);
        if (str_arg(target, "kind") != "pipe" || int_arg(target, "pipe") <= 0 ||
            int_arg(a, "fd", -1) <= 2 || moved <= 0 ||
            !only_keys(a, {"data", "fd", "len", "result", "target", "truncated", "since"}) ||
            (a.contains("since") && !waited()))
            return std::nullopt;
        s.flow = k;
        s.pipe = int_arg(target, "pipe");
        s.bytes = moved;
        s.name = "pipe " + std::to_string(s.pipe);
        s.what = k + "/" + std::to_string(s.pipe) + "/" + std::to_string(int_arg(a, "fd"));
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
nlohmann::json call_of(const Event &e, const Step &s) {
    nlohmann::json c = {{"kind", e.kind_text()}};
    if (!s.flow.empty())
        return {{"kind", s.flow}, {"pipe", s.pipe}, {"fd", int_arg(e.args, "fd")}};
    for (const char *key :
         {"mutex", "sem", "rwlock", "cond", "broadcast", "object", "call", "mode"})
        if (e.args.contains(key))
            c[key] = e.args[key];
    if (e.args.contains("result"))
        c["result"] = result_of(e.args) == "0" ? nlohmann::json(0) : e.args["result"];
    return c;
}

// A round of `p` calls from the first pending one takes exactly what it
// gives back, and gives back nothing that it did not take.
bool balanced(const std::vector<Item> &calls, std::size_t p) {
    std::map<std::string, int> depth;
    for (std::size_t j = 0; j < p; ++j) {
        const Step &s = calls[j].s;
        if (s.delta == 0)
            continue;
        int &d = depth[s.holds];
        d += s.delta;
        if (d < 0)
            return false;
    }
    return std::all_of(depth.begin(), depth.end(), [](const auto &d) { return d.second == 0; });
}

} // namespace

struct detail::Thread {
    // Calls not yet known to be told whole, from the first that may still
    // begin a run; for each length of round, whether they still go round
    // in it.
    std::vector<Item> pending;
    std::array<bool, longest + 1> broken{};
    // The run under way: its round, the rounds folded into its totals, the
    // last `kept` rounds (told whole at its end), the round begun.
    bool running = false;
    std::vector<Item> first; // its first round, for the calls' words
    Totals totals;
    std::deque<std::vector<Item>> tail;
    std::vector<Item> partial;

    // A whole round of the run: among the last ones, the oldest of which
    // goes into the totals.
    void keep(std::vector<Item> round) {
        tail.push_back(std::move(round));
        if (tail.size() > kept) {
            totals.add(tail.front());
            tail.pop_front();
        }
    }
};

Rounder::Rounder(std::function<void(Event)> out) : out_(std::move(out)) {}
Rounder::~Rounder() = default;

void Rounder::add(Event e) {
    auto &slot = threads_[e.tid];
    if (!slot)
        slot = std::make_unique<detail::Thread>();
    detail::Thread &th = *slot;
    std::optional<Step> s = step_of(e);
    if (!s) {
        end_run(th);
        flush(th);
        out_(std::move(e));
        return;
    }
    int id = ids_.emplace(s->what, static_cast<int>(ids_.size())).first->second;
    add_item(th, {std::move(e), std::move(*s), id});
}

// A call that may begin a run: the run begun when one round has gone round
// often enough; when no round can begin with the first pending call any
// more, that call is told whole and the others are looked at again from the
// next one.
void Rounder::push(detail::Thread &th, Item it) {
    th.pending.push_back(std::move(it));
    std::size_t n = th.pending.size();
    std::size_t j = n - 1;
    bool all_broken = true;
    for (std::size_t p = 1; p <= longest; ++p) {
        // Broken by a call unlike the one a round before it, or by a
        // first round that does not give back what it takes.
        if (!th.broken[p])
            th.broken[p] = (j >= p && th.pending[j].id != th.pending[j - p].id) ||
                           (j + 1 == p && !balanced(th.pending, p));
        if (th.broken[p])
            continue;
        all_broken = false;
        if (n % p == 0 && n / p >= 2 * kept + least) {
            begin_run(th, p);
            return;
        }
    }
    if (!all_broken)
        return;
    out_(std::move(th.pending.front().e));
    std::vector<Item> rest(std::make_move_iterator(th.pending.begin() + 1),
                           std::make_move_iterator(th.pending.end()));
    th.pending.clear();
    th.broken.fill(false);
    for (auto &call : rest)
        add_item(th, std::move(call));
}

// A call of a thread that goes round, or may: on the run under way while
// it is the round's next call, else it ends the run and may begin another.
void Rounder::add_item(detail::Thread &th, Item it) {
    if (th.running) {
        if (th.first[th.partial.size()].id == it.id) {
            th.partial.push_back(std::move(it));
            if (th.partial.size() == th.first.size()) {
                th.keep(std::move(th.partial));
                th.partial.clear();
            }
            return;
        }
        end_run(th);
    }
    push(th, std::move(it));
}

void Rounder::begin_run(detail::Thread &th, std::size_t p) {
    std::vector<Item> calls = std::move(th.pending);
    th.pending.clear();
    th.broken.fill(false);
    th.running = true;
    th.totals = {};
    th.tail.clear();
    th.partial.clear();
    th.first.assign(calls.begin(), calls.begin() + static_cast<long>(p));
    std::size_t rounds = calls.size() / p;
    for (std::size_t r = 0; r < rounds; ++r) {
        auto from = calls.begin() + static_cast<long>(r * p);
        std::vector<Item> round(std::make_move_iterator(from),
                                std::make_move_iterator(from + static_cast<long>(p)));
        if (r < kept) {
            for (auto &it : round)
                out_(std::move(it.e));
        } else {
            th.keep(std::move(round));
        }
    }
}

void Rounder::end_run(detail::Thread &th) {
    if (!th.running)
        return;
    th.running = false;
    const Totals &t = th.totals;
    const Event &any = th.tail.front().front().e; // whose process and thread
    nlohmann::json calls = nlohmann::json::array();
    std::vector<std::string> names;
    for (const auto &it : th.first) {
        calls.push_back(call_of(it.e, it.s));
        if (std::find(names.begin(), names.end(), it.s.name) == names.end())
            names.push_back(it.s.name);
    }
    // Each signal's time, for the waits it ended.
    nlohmann::json signals = nlohmann::json::array();
    for (std::size_t j = 0; j < th.first.size() && j < t.signals.size(); ++j) {
        const Event &c = th.first[j].e;
        if (c.kind != Kind::cond_signal)
            continue;
        signals.push_back({{"cond", str_arg(c.args, "cond")},
                           {"broadcast", bool_arg(c.args, "broadcast", false)},
                           {"t", t.signals[j]}});
    }
    std::string label;
    for (const auto &name : names)
        label += (label.empty() ? "" : ", ") + name;
    nlohmann::json a = {{"rounds", t.rounds},
                        {"calls", calls},
                        {"objects", label},
                        {"since", t.since},
                        {"waited", t.waited},
                        {"longest_wait", t.longest_wait},
                        {"held", nlohmann::json(t.held)}};
    if (!t.longest_on.empty())
        a["longest_wait_on"] = t.longest_on;
    if (!signals.empty())
        a["signals"] = std::move(signals);
    // The bytes each pipe took in or gave out in these rounds.
    nlohmann::json pipes = nlohmann::json::array();
    for (const auto &[way, bytes] : t.moved)
        pipes.push_back({{"pipe", way.second}, {"end", way.first}, {"bytes", bytes}});
    if (!pipes.empty())
        a["pipes"] = std::move(pipes);
    out_({t.to, any.pid, any.tid, Kind::rounds, std::move(a)});
    for (auto &round : th.tail)
        for (auto &it : round)
            out_(std::move(it.e));
    th.tail.clear();
    th.first.clear();
    // The round begun may begin another run.
    std::vector<Item> partial = std::move(th.partial);
    th.partial.clear();
    for (auto &it : partial)
        push(th, std::move(it));
}

void Rounder::flush(detail::Thread &th) {
    for (auto &it : th.pending)
        out_(std::move(it.e));
    th.pending.clear();
    th.broken.fill(false);
}

void Rounder::finish() {
    for (auto &[tid, th] : threads_) {
        end_run(*th);
        flush(*th);
    }
}

Events summarise(const Events &events) {
    Events out;
    out.reserve(events.size());
    Rounder r([&](Event e) { out.push_back(std::move(e)); });
    for (const auto &e : events)
        r.add(e);
    r.finish();
    return out;
}

} // namespace trace::rounds
