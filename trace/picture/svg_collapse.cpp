// Alike siblings found and grouped for the picture (svg_collapse.h).
//
// A lane's shape is written down as a string, built bottom-up so that a
// process's shape holds those of its children: two siblings are alike when
// their strings are equal. Each part is written with its length before it,
// so that no name or label, whatever bytes it holds, can make two different
// shapes read the same.
#include "svg_collapse.h"

#include "model/args.h"
#include "model/text.h"
#include "story/story_words.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace trace::collapse {

namespace {

void put(std::string &s, const std::string &part) {
    s += std::to_string(part.size());
    s += ':';
    s += part;
}

// Marks whose label holds what differs between any two runs of one loop's
// body (bytes written and read, a pipe's, a child's or a collector's
// number): only their kind is a part of the shape. The collector is a part
// of it apart, as who it is to the lane.
bool label_is_the_runs(const std::string &kind) {
    static const std::set<std::string> kinds = {"write",     "read", "output",     "file_write",
                                                "unread",    "pipe", "socketpair", "spawn",
                                                "collected", "eof",  "adopted"};
    return kinds.count(kind) > 0;
}

// A lane that is drawn whole whatever its siblings did: a signal is always
// something to see, and a thread's locks and waits are what the programs
// that make threads are about.
bool stands_out(const Lane &l) {
    if (l.thread || !l.signal.empty() || l.cancelled)
        return true;
    return std::any_of(l.marks.begin(), l.marks.end(), [](const Mark &m) {
        return m.kind == "signal" || m.kind == "kill" || m.kind == "deadlock";
    });
}

std::string own_shape(const Lane &l) {
    std::string s;
    put(s, l.how);
    for (const auto &n : l.names)
        put(s, n);
    put(s, l.end);
    put(s, std::to_string(l.exit_status));
    put(s, l.ended < 0 ? "alive" : l.reaped < 0 ? "not collected" : "collected");
    put(s, l.collector == 0          ? ""
           : l.collector == l.parent ? "parent"
                                     : std::to_string(l.collector));
    put(s, l.adopter == 0 ? "" : std::to_string(l.adopter));
    put(s, l.unseen);
    s += "|s";
    for (const auto &st : l.stretches) {
        put(s, st.kind);
        // A blocking wait's label is the child it collected, a read's the pipe.
        put(s, st.kind == "wait" || st.kind == "read" ? "" : st.label);
        put(s, st.open ? "open" : "");
    }
    s += "|m";
    for (const auto &m : l.marks) {
        put(s, m.kind);
        if (m.kind == "wait")
            put(s, int_arg(m.args, "result", -1) > 0 ? "collected" : m.label);
        else
            put(s, label_is_the_runs(m.kind) ? "" : m.label);
    }
    return s;
}

} // namespace

Plan plan(const Model &model) {
    const auto &lanes = model.lanes;
    const std::size_t n = lanes.size();
    std::unordered_map<int, std::size_t> index;
    for (std::size_t i = 0; i < n; ++i)
        index.emplace(lanes[i].tid, i);
    // The lane each one hangs from in the picture's tree: a thread from its
    // process, a process from its parent.
    std::vector<long> up(n, -1);
    std::vector<std::vector<std::size_t>> children(n);
    for (std::size_t i = 0; i < n; ++i) {
        int above = lanes[i].thread ? lanes[i].pid : lanes[i].parent;
        auto it = index.find(above);
        if (it != index.end() && it->second != i) {
            up[i] = static_cast<long>(it->second);
            children[it->second].push_back(i);
        }
    }
    // Lanes that an arrow touches, other than the fork that made them: the
    // bytes, signals and wakes between tasks must each be seen on their lane.
    std::set<int> touched;
    for (const auto &a : model.arrows) {
        auto to = index.find(a.to);
        bool own_fork = a.kind == "fork" && to != index.end() && up[to->second] >= 0 &&
                        lanes[static_cast<std::size_t>(up[to->second])].tid == a.from;
        if (!own_fork) {
            touched.insert(a.from);
            touched.insert(a.to);
        }
    }
    // Shapes bottom-up: in tree order a lane's children come after it.
    std::vector<std::string> shape(n);
    std::vector<bool> fits(n, false);
    for (std::size_t k = n; k-- > 0;) {
        const Lane &l = lanes[k];
        bool fit = !stands_out(l) && !touched.count(l.tid);
        std::string s = own_shape(l);
        s += "|c[";
        for (std::size_t c : children[k]) {
            fit = fit && fits[c];
            put(s, shape[c]);
        }
        s += "]";
        fits[k] = fit;
        shape[k] = std::move(s);
    }

    // Alike siblings: one parent, one shape; in lane order, so by birth.
    std::map<std::pair<std::size_t, std::string>, std::vector<std::size_t>> alike;
    for (std::size_t i = 0; i < n; ++i)
        if (fits[i] && up[i] >= 0)
            alike[{static_cast<std::size_t>(up[i]), shape[i]}].push_back(i);
    std::vector<const std::vector<std::size_t> *> sets;
    for (const auto &[key, members] : alike)
        if (members.size() >= least && members.size() > 2 * kept)
            sets.push_back(&members);
    // Those higher in the tree first: a group inside a hidden lane is hidden
    // with it, not drawn.
    std::sort(sets.begin(), sets.end(),
              [](const auto *a, const auto *b) { return a->front() < b->front(); });

    Plan p;
    auto count_under = [&](std::size_t i) {
        std::size_t under = 0;
        std::vector<std::size_t> todo(children[i].begin(), children[i].end());
        while (!todo.empty()) {
            std::size_t c = todo.back();
            todo.pop_back();
            ++under;
            todo.insert(todo.end(), children[c].begin(), children[c].end());
        }
        return under;
    };
    auto hide = [&](std::size_t i) {
        std::vector<std::size_t> todo{i};
        while (!todo.empty()) {
            std::size_t c = todo.back();
            todo.pop_back();
            p.hidden.insert(lanes[c].tid);
            todo.insert(todo.end(), children[c].begin(), children[c].end());
        }
    };
    for (const auto *set : sets) {
        const Lane &parent = lanes[static_cast<std::size_t>(up[set->front()])];
        if (p.hidden.count(parent.tid))
            continue;
        Group g;
        g.parent = parent.tid;
        g.parent_name = parent.name;
        g.alike = set->size();
        g.depth = lanes[set->front()].depth;
        g.under = count_under(set->front());
        g.from = model.t_end;
        g.to = 0;
        const int number = static_cast<int>(p.groups.size());
        for (std::size_t j = kept; j + kept < set->size(); ++j) {
            std::size_t i = (*set)[j];
            const Lane &l = lanes[i];
            g.members.push_back(static_cast<int>(i));
            g.from = std::min(g.from, l.born);
            g.to = std::max(g.to, l.ended >= 0 ? l.ended : model.t_end);
            p.group_of[l.tid] = number;
            hide(i);
        }
        p.groups.push_back(std::move(g));
    }

    for (std::size_t i = 0; i < n; ++i) {
        int tid = lanes[i].tid;
        if (!p.hidden.count(tid)) {
            p.rows.push_back({static_cast<int>(i), -1});
            continue;
        }
        auto g = p.group_of.find(tid);
        if (g != p.group_of.end() &&
            p.groups[static_cast<std::size_t>(g->second)].members.front() == static_cast<int>(i))
            p.rows.push_back({-1, g->second});
    }
    return p;
}

std::string count(std::size_t n) {
    return words::count_text(static_cast<long>(n));
}

std::string lane_name(const Model &model, const Group &g) {
    return count(g.members.size()) + " \xc3\x97 " +
           model.lanes[static_cast<std::size_t>(g.members.front())].name;
}

std::string words(const Model &model, const Group &g) {
    const Lane &l = model.lanes[static_cast<std::size_t>(g.members.front())];
    std::vector<std::string> did;
    // A forked child starts as its parent's program: what it ran is what it
    // exec'd.
    bool forked = l.how == "fork" || l.how == "vfork";
    if (l.names.size() > (forked ? 1u : 0u)) {
        std::string ran;
        for (std::size_t i = forked ? 1 : 0; i < l.names.size(); ++i)
            ran += (ran.empty() ? "" : " then ") + l.names[i];
        did.push_back("ran " + ran);
    } else {
        did.push_back("went on as " + l.name + " without an exec");
    }
    if (g.under > 0)
        did.push_back("had " + count(g.under) + (g.under == 1 ? " process" : " processes") +
                      " of its own");
    if (l.ended < 0)
        did.push_back("was still running when the trace ended");
    else
        did.push_back("exited " + std::to_string(l.exit_status));
    if (l.adopter > 0)
        did.push_back("was adopted by " + std::to_string(l.adopter) +
                      (l.adopter_name.empty() ? "" : " (" + l.adopter_name + ")"));
    if (l.ended >= 0 && l.reaped < 0)
        did.push_back("was never collected");
    else if (l.collector > 0 && l.collector != l.parent)
        did.push_back("was collected by " + std::to_string(l.collector) +
                      (l.collector_name.empty() ? "" : " (" + l.collector_name + ")"));
    std::string each;
    for (std::size_t i = 0; i < did.size(); ++i)
        each += (i == 0 ? "" : i + 1 == did.size() ? " and " : ", ") + did[i];
    std::string whole = kept == 1 ? "the first and the last"
                                  : "the first " + count(kept) + " and the last " + count(kept);
    return "collapsed " + count(g.members.size()) + " sibling processes that each " + each +
           " into one lane: children of " + std::to_string(g.parent) + " " + g.parent_name +
           ", born " + seconds(g.from) + " to " +
           seconds(model.lanes[static_cast<std::size_t>(g.members.back())].born) + "; " + whole +
           " of the " + count(g.alike) + " alike are drawn whole";
}

} // namespace trace::collapse
