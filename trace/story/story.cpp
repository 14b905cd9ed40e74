// The story of a run in words: one line per thing that happened, in time
// order, each naming the task by the program it was running at that moment
// and its id. A thread's short back-off (a failed trylock, the release of
// what it held, the sleep before trying again) reads as one line. What
// each mark says is in story_marks.cpp.
#include "model/args.h"
#include "model/text.h"
#include "outputs.h"
#include "story_words.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace trace {

using words::after;
using words::count_text;
using words::mark_text;
using words::name_at;
using words::num;
using words::result_text;
using words::span_text;

namespace {

struct Item {
    double t = 0;
    int tid = 0;
    std::string text;
    std::string tag; // what the merging of back-offs looks for
};

// "25,000 lock/unlock pairs of m, held 41% of 0.213 s, longest wait
// 0.300 ms": the run told as one, and that it is.
std::string lock_run_text(const Stretch &s) {
    double span = s.to - s.from;
    double held = num_arg(s.args, "held", 0);
    char share[16];
    std::snprintf(share, sizeof share, "%.0f%%", span > 0 ? 100 * held / span : 0.0);
    return count_text(long_arg(s.args, "pairs", 0)) + " lock/unlock pairs of " + s.label +
           ", held " + share + " of " + span_text(span) + ", longest wait " +
           span_text(num_arg(s.args, "longest_wait", 0)) + ", longest hold " +
           span_text(num_arg(s.args, "longest_hold", 0)) +
           " (told as one; the pairs before and after it, and each long wait, are told on "
           "their own)";
}

void stretch_items(const Lane &l, std::vector<Item> &out) {
    for (const auto &s : l.stretches) {
        // The synchronisation objects' own words first (story_sync.cpp),
        // which tell a wait that never returned as every call does.
        std::vector<std::pair<double, std::string>> sync;
        if (words::sync_stretch_lines(s, sync)) {
            for (auto &[t, text] : sync)
                out.push_back({t, l.tid, std::move(text), ""});
            continue;
        }
        // A wait for a signal has words of its own, also when it never
        // returned (story_execs.cpp).
        if (s.kind == "sigwait") {
            out.push_back(
                {s.open ? s.from : s.to, l.tid, words::sigwait_text(s, words::ending_text(s)), ""});
            continue;
        }
        // A call that never returned is told where it began, with how it
        // ended instead of a result (story_calls.cpp).
        if (!words::returned(s) && s.kind != "hold" && s.kind != "zombie") {
            out.push_back({s.from, l.tid,
                           words::call_text(s) + words::sleep_suffix(s) + words::ending_text(s),
                           s.kind == "sleep" && s.open ? "sleep" : ""});
            continue;
        }
        if (s.kind == "lock_run")
            out.push_back({s.from, l.tid, lock_run_text(s), ""});
        else if (s.kind == "rounds")
            out.push_back({s.from, l.tid, words::rounds_text(s), ""});
        else if (s.kind == "sleep")
            out.push_back(
                {s.from, l.tid,
                 "sleeps " + num(num_arg(s.args, "seconds", 0.0)) + " s" + words::sleep_suffix(s),
                 "sleep"});
        else if (s.kind == "wait" && int_arg(s.args, "result", -1) > 0)
            out.push_back({s.to, l.tid,
                           str_arg(s.args, "call", "wait") + " returns " +
                               std::to_string(int_arg(s.args, "result", -1)) + after(s.from, s.to),
                           ""});
        else if (s.kind == "join")
            out.push_back({s.to, l.tid,
                           "joins " + s.label + " " + std::to_string(int_arg(s.args, "target", 0)) +
                               ": " + result_text(s.args) +
                               (bool_arg(s.args, "cancelled", false) ? ", cancelled" : "") +
                               after(s.from, s.to),
                           ""});
        else if (s.kind == "command") {
            std::string status;
            if (s.args.contains("status") && s.args["status"].contains("status"))
                status = ", status " + s.args["status"]["status"].dump();
            out.push_back({s.from, l.tid,
                           "runs " + s.label + " " +
                               quoted_bytes(str_arg(s.args, "command", ""), 80) + " (" +
                               seconds(s.to - s.from) + status + ")",
                           ""});
        }
    }
}

// "trylock m1: busy" + "unlocks m2" + "sleeps 1 s" -> one line.
void merge_backoffs(std::vector<Item> &items) {
    const double near = 0.05;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].tag != "busy")
            continue;
        std::vector<std::size_t> merged;
        std::string released, sleep;
        for (std::size_t j = i + 1; j < items.size() && items[j].t - items[i].t <= near; ++j) {
            if (items[j].tid != items[i].tid)
                continue;
            if (items[j].tag == "unlock" && sleep.empty()) {
                released += (released.empty() ? "" : ", ") + items[j].text.substr(8);
                merged.push_back(j);
            } else if (items[j].tag == "sleep" && sleep.empty()) {
                sleep = items[j].text;
                merged.push_back(j);
            } else {
                break;
            }
        }
        if (merged.empty())
            continue;
        items[i].text += (released.empty() ? "" : ", releases " + released) +
                         (sleep.empty() ? "" : ", " + sleep);
        items[i].tag.clear();
        for (auto it = merged.rbegin(); it != merged.rend(); ++it)
            items.erase(items.begin() + static_cast<long>(*it));
    }
}

} // namespace

std::vector<StoryLine> story_lines(const Model &model) {
    std::vector<Item> items;
    for (const auto &l : model.lanes) {
        if (l.how == "start")
            items.push_back({l.born, l.tid, "starts: " + model.title, ""});
        else if (l.how.empty())
            items.push_back({l.born, l.tid, "first seen (its creation is not in the trace)", ""});
        if (!l.thread && !l.unseen.empty())
            items.push_back({l.unseen_at, l.tid, words::unseen_text(l.unseen), ""});
        for (const auto &m : l.marks) {
            if (m.kind == "deadlock") // told once, by the thread that closed it (below)
                continue;
            std::string tag;
            if (m.kind == "trylock" && result_text(m.args) == "EBUSY")
                tag = "busy";
            else if (m.kind == "unlock")
                tag = "unlock";
            items.push_back({m.t, l.tid, mark_text(model, l, m), tag});
        }
        stretch_items(l, items);
    }
    for (const auto &d : model.deadlocks)
        items.push_back({d.t, d.closer, words::deadlock_text(d), ""});
    for (const auto &h : model.left_held)
        items.push_back({h.t, h.tid, words::left_held_text(h), ""});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item &a, const Item &b) { return a.t < b.t; });
    merge_backoffs(items);
    // Each item's teller: the last lane of its tid (an id used again is a
    // later lane), found once per tid, not once per line.
    std::map<int, words::Names> lane_of;
    for (const auto &l : model.lanes)
        lane_of[l.tid] = words::names_of(l);
    std::vector<StoryLine> out;
    out.reserve(items.size());
    for (const auto &i : items) {
        std::string name;
        if (auto it = lane_of.find(i.tid); it != lane_of.end())
            name = name_at(it->second, i.t) + ' ';
        name += std::to_string(i.tid);
        name += ' ';
        name += i.text;
        out.push_back({i.t, i.tid, name});
    }
    return out;
}

std::string story_text(const std::vector<StoryLine> &lines) {
    std::string out;
    for (const auto &l : lines)
        out += seconds(l.t) + "  " + l.text + "\n";
    return out;
}

std::string story_notes(const Model &model) {
    return words::notes(model);
}

std::string story(const Model &model) {
    return story_text(story_lines(model)) + story_notes(model);
}

} // namespace trace
