// Test support for trace-event files: the checks a viewer's loader would
// make, without a browser. Each problem found is one line of the result.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace chromecheck {

// Parses; every event has name, ph, pid, tid and (but for M) a numeric ts;
// every X has dur >= 0; every B has its E; every flow id has one "s" and
// one "f" of the same cat and name, each bound to an X slice of its own
// track; process_name and thread_name cover every pid and pid/tid used;
// slices on one track nest.
std::vector<std::string> problems(const std::string &file);

// The events of the file (its traceEvents), for tests that look closer.
nlohmann::json events(const std::string &file);

} // namespace chromecheck
