// Temporary stand-ins for the model and its outputs, so that the command
// builds and runs while those are written elsewhere: a lane per task and a
// line per event, nothing more. This file goes away when the real ones come.
#include "model.h"
#include "outputs.h"

#include <sstream>

namespace trace {

// One pass over the events in their given order: a task's lane has to exist before its later
// events can leave marks, so an event whose tid has no lane yet leaves none.
Model build_model(const Events &events) {
    Model m;
    for (const auto &e : events) {
        // Taking the maximum keeps the latest time even if events arrive out of order.
        m.t_end = std::max(m.t_end, e.t);
        if (e.kind == "start") {
            m.root = e.pid;
            m.title = e.args.value("name", "");
        }
        if (e.kind == "end")
            m.status = e.args.value("status", 0);
        if (e.kind == "start" || e.kind == "spawn") {
            Lane l;
            // A start describes the task itself, a spawn the new child: a spawn by 10 with child
            // 11 opens lane 11 with pid 11.
            l.tid = e.kind == "start" ? e.pid : e.args.value("child", 0);
            l.pid = e.kind == "start" ? e.pid : l.tid;
            l.born = e.t;
            m.lanes.push_back(l);
        }
        // Runs after the push, so a start can mark the lane it has just opened, while a spawn
        // marks its caller's lane, not the child's.
        for (auto &l : m.lanes)
            if (l.tid == e.tid)
                l.marks.push_back({e.kind, "", e.t, e.args});
    }
    return m;
}

std::vector<StoryLine> story_lines(const Model &model) {
    std::vector<StoryLine> out;
    for (const auto &l : model.lanes)
        for (const auto &m : l.marks)
            out.push_back({m.t, l.tid, std::to_string(l.tid) + " " + m.kind + " " + m.args.dump()});
    return out;
}

std::string story(const Model &model) {
    std::ostringstream s;
    for (const auto &l : story_lines(model))
        s << l.t << " s  " << l.text << '\n';
    return s.str();
}

std::string svg(const Model &model) {
    std::ostringstream s;
    // One 20-unit row per lane plus one spare: three lanes give height 80, with baselines at 20,
    // 40 and 60.
    s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "width=\"400\" height=\""
      << 20 * (model.lanes.size() + 1) << "\">\n";
    int y = 20;
    for (const auto &l : model.lanes) {
        s << "<text x=\"10\" y=\"" << y << "\">" << l.tid << "</text>\n";
        y += 20;
    }
    s << "</svg>\n";
    return s.str();
}

std::string chrome_trace(const Model &model) {
    nlohmann::json events = nlohmann::json::array();
    // Each mark becomes a thread-scoped instant event; ts is in microseconds, so 0.5 s is written
    // as 500000.
    for (const auto &l : model.lanes)
        for (const auto &m : l.marks)
            events.push_back({{"name", m.kind},
                              {"ph", "i"},
                              {"s", "t"},
                              {"ts", m.t * 1e6},
                              {"pid", l.pid},
                              {"tid", l.tid}});
    return nlohmann::json{{"traceEvents", events}}.dump() + "\n";
}

std::string page(const Model &model, const std::vector<StoryLine> &lines) {
    // Only the two counts go in, so no text here needs HTML escaping.
    return "<!DOCTYPE html>\n<html><body><pre>" + std::to_string(model.lanes.size()) + " lanes, " +
           std::to_string(lines.size()) + " lines</pre></body></html>\n";
}

} // namespace trace
