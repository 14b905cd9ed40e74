// The loader's view of a trace-event file, as test assertions.
#include "chrome_check.h"

#include <algorithm>
#include <map>
#include <set>

namespace chromecheck {

namespace {

using nlohmann::json;
using Track = std::pair<long, long>;

struct Slice {
    double ts, dur;
};

// Both edges count as inside, so a flow event at the very start or end of a slice still binds to
// it.
bool encloses(const Slice &s, double ts) {
    return s.ts <= ts && ts <= s.ts + s.dur;
}

} // namespace

// Throws when the text is not JSON or has no "traceEvents"; problems() turns that into a finding,
// a direct caller gets the exception.
json events(const std::string &file) {
    return json::parse(file).at("traceEvents");
}

// The first pass only collects, apart from faults visible in a single event. Names, flows and
// nesting are judged afterwards, because a track's name or a flow's other end may stand anywhere
// in the file. An empty result means that no check failed.
std::vector<std::string> problems(const std::string &file) {
    std::vector<std::string> out;
    json all;
    try {
        all = events(file);
    } catch (const std::exception &e) {
        return {std::string("does not load: ") + e.what()};
    }
    std::map<Track, std::vector<Slice>> slices;
    std::map<Track, int> open_b;
    std::set<long> pids, named_pids;
    std::set<Track> tracks, named_tracks;
    // Keeps the last event seen and how many there were; the event is used only when the count is
    // exactly one.
    struct FlowEnd {
        json event;
        int count = 0;
    };
    std::map<std::string, std::pair<FlowEnd, FlowEnd>> flows; // id -> (s, f)
    for (const auto &e : all) {
        // The presence checks must come first: reading a missing key of a const json object is
        // undefined.
        if (!e.contains("name") || !e.contains("ph") || !e.contains("pid") || !e.contains("tid") ||
            !e["pid"].is_number_integer() || !e["tid"].is_number_integer()) {
            out.push_back("event without name, ph, pid or tid: " + e.dump());
            continue;
        }
        std::string ph = e["ph"];
        Track t{e["pid"].get<long>(), e["tid"].get<long>()};
        // Metadata needs no time and does not make its track count as used, so it is handled
        // before the ts check.
        if (ph == "M") {
            if (e["name"] == "process_name")
                named_pids.insert(t.first);
            if (e["name"] == "thread_name")
                named_tracks.insert(t);
            continue;
        }
        if (!e.contains("ts") || !e["ts"].is_number()) {
            out.push_back("event without a numeric ts: " + e.dump());
            continue;
        }
        pids.insert(t.first);
        tracks.insert(t);
        double ts = e["ts"].get<double>();
        if (ph == "X") {
            // A missing dur reads as -1 and is reported like a negative one.
            double dur = e.value("dur", -1.0);
            if (dur < 0)
                out.push_back("X with dur < 0: " + e.dump());
            slices[t].push_back({ts, dur});
        } else if (ph == "B") {
            ++open_b[t];
        } else if (ph == "E") {
            // Events are taken in file order, so an E that stands before its B is reported.
            if (--open_b[t] < 0)
                out.push_back("E without B: " + e.dump());
        } else if (ph == "s" || ph == "f") {
            // The dumped form is the key, so the number 1 and the string "1" are different flows,
            // and events without an id share the key "null".
            std::string id = e.value("id", json()).dump();
            auto &end = ph == "s" ? flows[id].first : flows[id].second;
            ++end.count;
            end.event = e;
        }
    }
    for (const auto &[t, n] : open_b)
        if (n > 0)
            out.push_back("B without E on " + std::to_string(t.first) + "/" +
                          std::to_string(t.second));
    for (long p : pids)
        if (!named_pids.count(p))
            out.push_back("no process_name for pid " + std::to_string(p));
    for (const auto &t : tracks)
        if (!named_tracks.count(t))
            out.push_back("no thread_name for " + std::to_string(t.first) + "/" +
                          std::to_string(t.second));
    // Either a slice on the event's track must contain the time, or one must start at or after it.
    auto bound = [&](const json &e, bool enclosing) {
        Track t{e["pid"].get<long>(), e["tid"].get<long>()};
        double ts = e["ts"].get<double>();
        const auto &list = slices[t];
        return std::any_of(list.begin(), list.end(), [&](const Slice &s) {
            return enclosing ? encloses(s, ts) : s.ts >= ts;
        });
    };
    for (const auto &[id, ends] : flows) {
        const auto &[s, f] = ends;
        if (s.count != 1 || f.count != 1) {
            out.push_back("flow " + id + ": " + std::to_string(s.count) + " s and " +
                          std::to_string(f.count) + " f");
            continue;
        }
        if (s.event["cat"] != f.event["cat"] || s.event["name"] != f.event["name"])
            out.push_back("flow " + id + ": ends differ in cat or name");
        if (!bound(s.event, true))
            out.push_back("flow " + id + ": start binds to no slice");
        // With "bp" set to "e" the finish binds to the slice around it, otherwise to the next one
        // to start.
        if (!bound(f.event, f.event.value("bp", "") == "e"))
            out.push_back("flow " + id + ": finish binds to no slice");
    }
    // Of slices with the same start the longer comes first, so a parent precedes its children.
    for (auto &[t, list] : slices) {
        std::stable_sort(list.begin(), list.end(), [](const Slice &a, const Slice &b) {
            return a.ts != b.ts ? a.ts < b.ts : a.dur > b.dur;
        });
        std::vector<double> ends;
        for (const auto &s : list) {
            // Slices that ended by now are dropped, leaving the innermost open end at the back.
            // After 0 to 10, a slice from 10 merely touches and passes, but one from 8 to 12
            // outlasts the 10 and is reported.
            while (!ends.empty() && s.ts >= ends.back())
                ends.pop_back();
            if (!ends.empty() && s.ts + s.dur > ends.back())
                out.push_back("slices on " + std::to_string(t.first) + "/" +
                              std::to_string(t.second) + " overlap without nesting at ts " +
                              std::to_string(s.ts));
            ends.push_back(s.ts + s.dur);
        }
    }
    return out;
}

} // namespace chromecheck
