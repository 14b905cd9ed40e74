// Events as the tracer keeps them: each kind by its enumeration, known by
// the same name in JSON as before, and a kind this version does not know
// kept by its name through a reading and a writing of the list.
#include "fixture.h"
#include "model/event.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

// Every kind that event.h documents, by its JSON name: lists written by
// earlier versions, and the hand-made fixtures, use these names.
const char *const documented[] = {
    "start",       "spawn",    "name",         "exec",         "exec_failed", "exit",
    "wait",        "adopt",    "collect",      "usage",        "pipe",        "fifo",
    "socketpair",  "close",    "dup",          "write",        "read",        "kill",
    "signal",      "sigwait",  "lock",         "trylock",      "unlock",      "lock_run",
    "rounds",      "sleep",    "cancel",       "cancelled",    "join",        "cond_wait",
    "cond_signal", "sem_init", "sem_open",     "sem_wait",     "sem_post",    "sem_destroy",
    "rwlock",      "rwunlock", "barrier_init", "barrier_wait", "destroy",     "command",
    "end"};

TEST(EventKinds, EveryDocumentedNameIsAKindOfItsOwnAndBack) {
    std::set<trace::Kind> kinds;
    for (const char *name : documented) {
        trace::Kind k = trace::kind_of(name);
        EXPECT_NE(k, trace::Kind::other) << name;
        EXPECT_EQ(trace::kind_name(k), name);
        EXPECT_TRUE(kinds.insert(k).second) << name << " shares its kind";
    }
    // ... and every kind but other has one of these names.
    EXPECT_EQ(kinds.size(), trace::kind_count - 1);
}

TEST(EventKinds, NamesThatAreNoKindAreOther) {
    for (const char *name : {"", "Lock", "lock ", "teleport", "other", "zombie"})
        EXPECT_EQ(trace::kind_of(name), trace::Kind::other) << '"' << name << '"';
    EXPECT_EQ(trace::kind_name(trace::Kind::other), "");
}

// A newer tracer's kind goes through a reading and a writing as it came,
// and a known one is written by its name.
TEST(EventKinds, AnUnknownKindIsKeptByItsName) {
    std::string lines = R"({"kind":"start","name":"p","pid":7,"t":0.0,"tid":7}
{"kind":"teleport","pid":7,"t":0.5,"tid":7,"to":"mars"}
{"kind":"teleport","pid":7,"t":0.75,"tid":7,"to":"venus"}
{"kind":"end","pid":7,"status":0,"t":1.0,"tid":7}
)";
    trace::Events events = fixture::inline_events(lines);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, trace::Kind::start);
    EXPECT_EQ(events[1].kind, trace::Kind::other);
    EXPECT_EQ(events[1].kind_text(), "teleport");
    EXPECT_EQ(events[3].kind_text(), "end");
    std::ostringstream out;
    trace::write_events(out, events);
    EXPECT_EQ(out.str(), lines);
}

} // namespace
