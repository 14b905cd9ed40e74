// An exec closes the pipe ends that were close-on-exec: a child that
// execs with a close-on-exec write end no longer holds it, so its parent's
// reader can see end of file when the parent's own end closes, and the
// story says which exec closed what.
#include "fixture.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A parent makes pipe 1 (fds 3, 4) and forks a child that execs sleep;
// the list after the exec says which descriptors above 2 it kept.
std::string run_with_kept(const std::string &open_fds) {
    return std::string(R"({"t":0,"pid":10,"kind":"start","name":"parent","argv":["./parent"]})") +
           "\n" + R"({"t":0.001,"pid":10,"kind":"pipe","pipe":1,"fds":[3,4]})" + "\n" +
           R"({"t":0.002,"pid":10,"kind":"spawn","child":11,"how":"fork"})" + "\n" +
           R"({"t":0.003,"pid":11,"kind":"exec","path":"/bin/sleep","argv":["sleep","1"],"name":"sleep")" +
           (open_fds.empty() ? "" : R"(,"open_fds":)" + open_fds) + "}\n" +
           R"({"t":0.004,"pid":10,"kind":"close","fd":4,"pipe":1,"end":"write"})" + "\n" +
           R"({"t":1.003,"pid":11,"kind":"exit","status":0})" + "\n" +
           R"({"t":1.004,"pid":10,"kind":"end","status":0})" + "\n";
}

TEST(ModelExecFds, AnExecDropsTheEndsThatWereCloseOnExec) {
    struct Case {
        const char *name;
        std::string open_fds;
        double eof_possible; // when the last write end went
        bool told;           // the story tells the exec's close
    };
    const Case cases[] = {
        // Both ends close-on-exec: the parent's close is the last write end.
        {"both closed by the exec", "[]", 0.004, true},
        // Kept across the exec (no close-on-exec): only the child's end,
        // closed by its exit, lets the reader see end of file.
        {"both kept", "[3,4]", 1.003, false},
        // No list (a run recorded before it was kept): the ends stay.
        {"not known", "", 1.003, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = trace::build_model(fixture::inline_events(run_with_kept(c.open_fds)));
        ASSERT_EQ(m.pipes.size(), 1u);
        EXPECT_DOUBLE_EQ(m.pipes[0].eof_possible, c.eof_possible);
        std::string story = trace::story(m);
        EXPECT_EQ(story.find("sleep 11 its exec closes fd 4 (pipe 1 write end, close-on-exec)") !=
                      std::string::npos,
                  c.told)
            << story;
    }
}

} // namespace
