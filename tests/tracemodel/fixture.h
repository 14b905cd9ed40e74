// The hand-made runs the model and output tests read: one event per line,
// as the tracer writes them.
#pragma once

#include "model/event.h"
#include "model/model.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

// Every hand-made run, for the checks that hold for all of them.
inline const char *const all[] = {"fanout", "relay", "lockpair", "forkhello", "cut"};

// A list of problems, a line each, for a failure message.
inline std::string lines(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

inline trace::Events events(const std::string &name) {
    std::ifstream in(std::string(FIXTURES) + "/" + name + ".jsonl");
    if (!in)
        throw std::runtime_error("no fixture " + name);
    return trace::read_events(in);
}

inline trace::Events inline_events(const std::string &lines) {
    std::istringstream in(lines);
    return trace::read_events(in);
}

inline trace::Model model(const std::string &name) {
    return trace::build_model(events(name));
}

inline const trace::Lane &lane(const trace::Model &m, int tid) {
    for (const auto &l : m.lanes)
        if (l.tid == tid)
            return l;
    throw std::runtime_error("no lane " + std::to_string(tid));
}

} // namespace fixture
