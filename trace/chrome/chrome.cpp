// The run as a trace-event file for Perfetto UI and chrome://tracing: a
// track per process and thread in tree order, slices for lifetimes and
// blocking calls, a track per mutex for who held it, instants for the
// moments, and flow arrows for forks, pipe messages, signals and
// cancellations.
//
// Slices on one track must nest. A thread's own calls do (it makes one call
// at a time), but a thread holds m1 and m2 over stretches that overlap
// without nesting, so holds go on one pseudo-thread track per mutex: only
// one thread can hold a mutex at a time, so its holds never overlap. Each
// flow end gets a short slice of its own ("write", "read", "kill", ...)
// starting at its moment, so that both viewers have something to bind the
// arrow to whichever binding rule they apply.
#include "model/args.h"
#include "model/text.h"
#include "outputs.h"
#include "story/story_words.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <sstream>

namespace trace {

namespace {

using nlohmann::json;

constexpr double bind_us = 1; // length of the short slices flows bind to

double us(double t) {
    return std::round(std::max(0.0, t) * 1e9) / 1e3;
}

struct Slice {
    std::string name, cat;
    double ts = 0, dur = 0;
    json args = json::object();
};

using Track = std::pair<int, int>; // pid, tid

// The facts of an event as a reader wants them: bytes escaped, not in hex.
json readable(json args) {
    if (args.is_object() && args.contains("data") && args["data"].is_string()) {
        try {
            std::string bytes = bytes_of(args["data"].get<std::string>());
            args["bytes"] = quoted_bytes(bytes, 200);
        } catch (const std::runtime_error &) {
            args["bytes"] = "(unreadable)";
        }
        args.erase("data");
    }
    return args;
}

std::string category(const std::string &kind) {
    if (kind == "pipe" || kind == "close" || kind == "dup" || kind == "write" || kind == "read" ||
        kind == "eof" || kind == "epipe" || kind == "unread" || kind == "socketpair" ||
        kind == "fifo")
        return "pipe";
    if (kind == "kill" || kind == "signal" || kind == "sigwait")
        return "signal";
    if (kind == "lock" || kind == "trylock" || kind == "unlock" || kind == "cleanup" ||
        kind == "lock_wait" || kind == "hold" || kind == "lock_run")
        return "mutex";
    if (kind == "cancel" || kind == "cancelled" || kind == "join")
        return "thread";
    if (kind.rfind("cond_", 0) == 0 || kind.rfind("sem_", 0) == 0 ||
        kind.rfind("barrier", 0) == 0 || kind == "rwlock" || kind == "rwunlock" ||
        kind == "read_hold" || kind == "destroy" || kind == "wake" || kind == "rounds")
        return "sync";
    if (kind == "output")
        return "output";
    if (kind == "deadlock")
        return "deadlock";
    if (kind == "file_write")
        return "file";
    if (kind == "command")
        return "command";
    return "process";
}

std::string stretch_name(const Stretch &s) {
    if (s.kind == "sleep")
        return "sleep " + s.label;
    if (s.kind == "lock_wait")
        return "wait for " + s.label;
    // On the thread's own track, not the mutex's: the other threads' turns
    // with the mutex fall inside it.
    if (s.kind == "lock_run")
        return std::to_string(long_arg(s.args, "pairs", 0)) + " lock/unlock pairs of " + s.label;
    if (s.kind == "rounds")
        return std::to_string(long_arg(s.args, "rounds", 0)) + " rounds of " + s.label;
    if (s.kind == "join")
        return "join " + s.label;
    if (s.kind == "read")
        return "read " + s.label;
    if (s.kind == "wait")
        return "wait";
    if (s.kind == "cond_wait")
        return "wait for " + s.label;
    if (s.kind == "sem_wait")
        return "wait for semaphore " + s.label;
    if (s.kind == "barrier_wait")
        return "at barrier " + s.label;
    if (s.kind == "sigwait")
        return "wait for a signal" + (s.label.empty() ? "" : ": " + s.label);
    return s.label.empty() ? s.kind : s.label;
}

// The file written as its events are made, never held whole: each event
// as the whole file's dump would give it (nlohmann's layout with an indent
// of one, the event two levels in), so that the file reads the same.
class Writer {
  public:
    Writer(std::ostream &out, const Model &model) : out_(out) {
        json other = {{"status", model.status}, {"title", model.title}};
        // The file's keys in nlohmann's order (sorted): traceEvents last.
        out_ << "{\n \"displayTimeUnit\": \"ms\",\n \"otherData\": " << at_depth(other, 1)
             << ",\n \"traceEvents\": [";
    }
    void push_back(const json &event) {
        out_ << (first_ ? "\n  " : ",\n  ") << at_depth(event, 2);
        first_ = false;
    }
    void finish() { out_ << (first_ ? "]" : "\n ]") << "\n}\n"; }

  private:
    // Strings of a run (argument lists, paths) need not be UTF-8; the file
    // must be, or no viewer opens it. A dump holds no line end but its
    // layout's (those in strings are escaped), so each gets the depth's
    // indent.
    static std::string at_depth(const json &j, int depth) {
        std::string text = j.dump(1, ' ', false, json::error_handler_t::replace);
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            out += c;
            if (c == '\n')
                out.append(static_cast<std::size_t>(depth), ' ');
        }
        return out;
    }
    std::ostream &out_;
    bool first_ = true;
};

// Sorted by start, longer first, then each slice cut to the end of the one
// it starts in, so that the track nests whatever the model holds.
void emit_track(const Track &track, std::vector<Slice> slices, Writer &out) {
    std::stable_sort(slices.begin(), slices.end(), [](const Slice &a, const Slice &b) {
        return a.ts != b.ts ? a.ts < b.ts : a.dur > b.dur;
    });
    std::vector<double> ends;
    for (auto &s : slices) {
        while (!ends.empty() && s.ts >= ends.back())
            ends.pop_back();
        if (!ends.empty() && s.ts + s.dur > ends.back())
            s.dur = ends.back() - s.ts;
        ends.push_back(s.ts + s.dur);
        out.push_back({{"name", s.name},
                       {"cat", s.cat},
                       {"ph", "X"},
                       {"ts", s.ts},
                       {"dur", s.dur},
                       {"pid", track.first},
                       {"tid", track.second},
                       {"args", s.args}});
    }
}

// The instants whose kind alone would read as a word of the code.
std::string instant_name(const Mark &m) {
    if (m.kind == "exec_failed")
        return "exec failed: " + m.label;
    if (m.kind == "unread")
        return "never read: " + m.label;
    if (m.kind == "socketpair")
        return "socket pair made";
    if (m.kind == "fifo")
        return "named pipe made: " + m.label;
    if (m.kind == "file_write" && bool_arg(m.args, "discarded", false))
        return "discard " + m.label;
    if (m.kind == "file_write")
        return "write into " + str_arg(m.args, "path") + ": " + m.label;
    return "";
}

json meta(const char *name, int pid, int tid, json args) {
    return {{"name", name}, {"ph", "M"}, {"pid", pid}, {"tid", tid}, {"args", std::move(args)}};
}

} // namespace

void write_chrome_trace(std::ostream &out, const Model &model) {
    Writer events(out, model);
    std::map<Track, std::vector<Slice>> tracks;
    std::map<int, int> pid_of;
    std::map<int, std::size_t> last_lane_of_pid;
    for (std::size_t i = 0; i < model.lanes.size(); ++i) {
        pid_of[model.lanes[i].tid] = model.lanes[i].pid;
        last_lane_of_pid[model.lanes[i].pid] = i;
    }
    std::map<int, bool> named_process;
    std::map<std::pair<int, std::string>, int> mutex_tracks;
    int next_mutex_tid = 1000000000; // far above any pid_max, so never a real task
    // Readers of an rwlock hold it together: each read hold goes on the
    // first of the rwlock's reader tracks that is free at its start, so
    // that no track has two at once.
    struct ReaderTrack {
        int tid = 0;
        double free_from = 0;
    };
    std::map<std::pair<int, std::string>, std::vector<ReaderTrack>> reader_tracks;
    std::vector<std::pair<int, const Stretch *>> read_holds;

    for (std::size_t i = 0; i < model.lanes.size(); ++i) {
        const Lane &l = model.lanes[i];
        const int order = static_cast<int>(i) * 10;
        Track track{l.pid, l.tid};
        if (!l.thread || !named_process.count(l.pid)) {
            std::string pname = l.name;
            if (l.thread)
                for (const auto &o : model.lanes)
                    if (o.tid == l.pid)
                        pname = o.name;
            events.push_back(meta("process_name", l.pid, l.pid, {{"name", pname}}));
            events.push_back(meta("process_sort_index", l.pid, l.pid, {{"sort_index", order}}));
            named_process[l.pid] = true;
        }
        events.push_back(meta("thread_name", l.pid, l.tid, {{"name", l.name}}));
        events.push_back(meta("thread_sort_index", l.pid, l.tid, {{"sort_index", order}}));

        double end = l.ended >= 0 ? l.ended : model.t_end;
        json life = {{"how", l.how},     {"creator", l.creator}, {"end", l.end},
                     {"names", l.names}, {"depth", l.depth},     {"parent", l.parent}};
        if (l.adopter > 0)
            life["adopted_by"] = std::to_string(l.adopter) + " " + l.adopter_name;
        if (l.collector > 0)
            life["collected_by"] = std::to_string(l.collector) + " " + l.collector_name;
        tracks[track].push_back({l.name, l.thread ? "thread" : "process", us(l.born),
                                 std::max(0.0, us(end) - us(l.born)), life});
        for (const auto &s : l.stretches) {
            json args = readable(s.args);
            if (s.open)
                args["open"] = true;
            // A call that never returned says how it ended, not a result.
            if (!words::returned(s))
                args["ending"] = words::ending_words(s);
            Slice slice{stretch_name(s), category(s.kind), us(s.from),
                        std::max(0.0, us(s.to) - us(s.from)), args};
            if (s.kind == "read_hold") {
                read_holds.emplace_back(static_cast<int>(i), &s);
                continue;
            }
            if (s.kind != "hold") {
                tracks[track].push_back(slice);
                continue;
            }
            auto key = std::make_pair(l.pid, s.label);
            if (!mutex_tracks.count(key)) {
                int tid = next_mutex_tid++;
                mutex_tracks[key] = tid;
                int sort = static_cast<int>(last_lane_of_pid[l.pid]) * 10 + 1 +
                           static_cast<int>(mutex_tracks.size() % 9);
                std::string object = s.args.contains("rwlock")                 ? "rwlock "
                                     : str_arg(s.args, "object", "") == "spin" ? "spin lock "
                                                                               : "mutex ";
                object += s.label + (object == "rwlock " ? " (writer)" : "");
                events.push_back(meta("thread_name", l.pid, tid, {{"name", object}}));
                events.push_back(meta("thread_sort_index", l.pid, tid, {{"sort_index", sort}}));
            }
            slice.name = "held by " + l.name + " " + std::to_string(l.tid);
            slice.args["holder"] = l.tid;
            tracks[{l.pid, mutex_tracks[key]}].push_back(slice);
        }
        for (const auto &m : l.marks) {
            json args = readable(m.args);
            std::string name = m.kind == "output" ? quoted_bytes(m.label, 60)
                                                  : m.kind + (m.label.empty() ? "" : " " + m.label);
            if (std::string own = instant_name(m); !own.empty())
                name = own;
            if (m.kind == "output")
                args["text"] = quoted_bytes(m.label, 1000);
            events.push_back({{"name", name},
                              {"cat", category(m.kind)},
                              {"ph", "i"},
                              {"s", "t"},
                              {"ts", us(m.t)},
                              {"pid", l.pid},
                              {"tid", l.tid},
                              {"args", args}});
        }
    }

    std::stable_sort(read_holds.begin(), read_holds.end(),
                     [](const auto &a, const auto &b) { return a.second->from < b.second->from; });
    for (const auto &[index, s] : read_holds) {
        const Lane &l = model.lanes[static_cast<std::size_t>(index)];
        auto &list = reader_tracks[{l.pid, s->label}];
        std::size_t free = 0;
        while (free < list.size() && list[free].free_from > us(s->from))
            ++free;
        if (free == list.size()) {
            int tid = next_mutex_tid++;
            list.push_back({tid, 0});
            int sort = static_cast<int>(last_lane_of_pid[l.pid]) * 10 + 1 +
                       static_cast<int>(list.size() % 9);
            events.push_back(meta("thread_name", l.pid, tid,
                                  {{"name", "rwlock " + s->label + " (reader " +
                                                std::to_string(list.size()) + ")"}}));
            events.push_back(meta("thread_sort_index", l.pid, tid, {{"sort_index", sort}}));
        }
        json args = readable(s->args);
        if (s->open)
            args["open"] = true;
        args["holder"] = l.tid;
        double ts = us(s->from), dur = std::max(0.0, us(s->to) - us(s->from));
        list[free].free_from = ts + dur;
        tracks[{l.pid, list[free].tid}].push_back(
            {"read by " + l.name + " " + std::to_string(l.tid), "sync", ts, dur, args});
    }

    int id = 0;
    for (const auto &a : model.arrows) {
        if (!pid_of.count(a.from) || !pid_of.count(a.to))
            continue;
        static const std::map<std::string, std::pair<const char *, const char *>> ends = {
            {"fork", {"fork", "start"}},
            {"pipe", {"write", "read"}},
            {"signal", {"kill", "signal"}},
            {"cancel", {"cancel", "cancelled"}},
            {"wake", {"signal", "woken"}}};
        auto names = ends.count(a.kind) ? ends.at(a.kind) : std::make_pair("send", "receive");
        json args = readable(a.args);
        args["label"] = a.label;
        Track from{pid_of[a.from], a.from}, to{pid_of[a.to], a.to};
        tracks[from].push_back({names.first, a.kind, us(a.from_t), bind_us, args});
        tracks[to].push_back({names.second, a.kind, us(a.to_t), bind_us, args});
        ++id;
        events.push_back({{"name", a.kind},
                          {"cat", a.kind},
                          {"ph", "s"},
                          {"id", id},
                          {"ts", us(a.from_t)},
                          {"pid", from.first},
                          {"tid", from.second}});
        events.push_back({{"name", a.kind},
                          {"cat", a.kind},
                          {"ph", "f"},
                          {"bp", "e"},
                          {"id", id},
                          {"ts", us(a.to_t)},
                          {"pid", to.first},
                          {"tid", to.second}});
    }
    for (auto &[track, slices] : tracks) {
        emit_track(track, std::move(slices), events);
        slices = {};
    }
    events.finish();
}

std::string chrome_trace(const Model &model) {
    std::ostringstream out;
    write_chrome_trace(out, model);
    return out.str();
}

} // namespace trace
