// Many independent runs of one test case, side by side.
//
// harness::start makes the calling process the subreaper of its run and
// collects every child it has, so two runs in threads of one process would
// take each other's orphans. Each worker here is therefore a forked copy of
// the test process with runs of its own, one after another; the workers
// report back through files, and the test judges the outcomes in its own
// process, where GoogleTest's assertions count.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace harness {

// What one run came to, as the case's body reports it.
struct Outcome {
    std::string failure;      // empty when the run kept every rule
    std::vector<long> counts; // the case's own tallies of this run
    std::string row;          // free text, e.g. a table row
};

// How many runs the case may keep going at once: the slots it declared to
// CTest (SUITE_TEST_SLOTS, from its PROCESSORS property), else `fallback`;
// never more than eight per core this process may run on (the suite's
// budget, tools/test.sh), so that a case declared for more slots than a
// small machine has does not keep more runs going than its whole budget.
int test_slots(int fallback);

// Calls body(i) for every i in [0, n), in at most `jobs` worker processes at
// a time, each taking the next index as it gets free; returns the outcomes
// in the order of i. An index whose worker died before it reported gets a
// failure that says so. body runs in a worker: it must not use GoogleTest's
// assertions, and reports through its Outcome instead.
std::vector<Outcome> in_parallel(int n, int jobs, const std::function<Outcome(int)> &body);

} // namespace harness
