// Real tools told as they happened, on small hand-made runs: execs that
// fail, alone or as the places of a PATH search, told once, on the task that
// tried, which keeps its program.
#include "fixture.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string start =
    R"({"t":0,"pid":10,"kind":"start","name":"spawner","argv":["./spawner"],"adopter":1,"adopter_name":"init"})"
    "\n"
    R"({"t":0.001,"pid":10,"kind":"spawn","child":11,"how":"vfork"})"
    "\n";

std::string failed(double t, const std::string &path, const std::string &err) {
    return R"({"t":)" + std::to_string(t) +
           R"(,"pid":11,"kind":"exec_failed","call":"execve","path":")" + path +
           R"(","argv":["prog","-x"],"errno":")" + err + "\"}\n";
}

std::string story_of(const trace::Model &m) {
    return trace::story(m);
}

bool has_line(const std::string &story, const std::string &line) {
    return story.find(line) != std::string::npos;
}

struct ExecCase {
    const char *name;
    std::string events;
    std::size_t marks;              // failed-exec marks on the child's lane
    std::vector<std::string> story; // each in the story
    std::string child_name;         // the child's name at the end
};

class FailedExec : public testing::TestWithParam<ExecCase> {};

TEST_P(FailedExec, IsOneStepOnTheTaskThatTriedAndKeepsItsProgram) {
    const auto &c = GetParam();
    auto m = trace::build_model(fixture::inline_events(start + c.events));
    std::string story = story_of(m);
    const auto &child = fixture::lane(m, 11);
    auto count = static_cast<std::size_t>(
        std::count_if(child.marks.begin(), child.marks.end(),
                      [](const trace::Mark &k) { return k.kind == "exec_failed"; }));
    EXPECT_EQ(count, c.marks) << story;
    for (const auto &line : c.story)
        EXPECT_TRUE(has_line(story, line)) << "missing: " << line << "\n" << story;
    EXPECT_EQ(child.name, c.child_name) << story;
    for (const auto &k : fixture::lane(m, 10).marks)
        EXPECT_NE(k.kind, "exec_failed") << "drawn on the parent\n" << story;
    EXPECT_EQ(story.find("exec_failed"), std::string::npos) << story;
}

const std::string exit127 = R"({"t":0.009,"pid":11,"kind":"exit","status":127})"
                            "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedExec,
    testing::Values(
        ExecCase{"SearchNotFound",
                 failed(0.002, "/usr/local/bin/prog", "ENOENT") +
                     failed(0.0021, "/usr/bin/prog", "ENOENT") +
                     failed(0.0022, "/bin/prog", "ENOENT") + exit127,
                 1,
                 {"0.002 s  spawner 11 looks up \"prog\" in PATH: not found in 3 places (ENOENT)",
                  "0.009 s  spawner 11 exits with status 127"},
                 "spawner"},
        ExecCase{
            "SearchFound",
            failed(0.002, "/usr/local/bin/ls", "ENOENT") +
                failed(0.0021, "/usr/local/sbin/ls", "EACCES") +
                R"({"t":0.0023,"pid":11,"kind":"exec","path":"/usr/bin/ls","argv":["ls"],"name":"ls"})"
                "\n",
            1,
            {"0.002 s  spawner 11 looks up \"ls\" in PATH: found /usr/bin/ls after 2 places "
             "failed (ENOENT, EACCES)",
             "0.002 s  ls 11 execs /usr/bin/ls [\"ls\"]"},
            "ls"},
        ExecCase{"OnePlace",
                 failed(0.002, "./script.sh", "EACCES") + exit127,
                 1,
                 {"0.002 s  spawner 11 tries to exec ./script.sh [\"prog\", \"-x\"]: EACCES "
                  "(permission denied); it goes on in its own program"},
                 "spawner"},
        ExecCase{"NotAProgram",
                 failed(0.002, "./data.txt", "ENOEXEC") + exit127,
                 1,
                 {"tries to exec ./data.txt [\"prog\", \"-x\"]: ENOEXEC (not a program the kernel "
                  "can run)"},
                 "spawner"},
        // The same name tried again a second later is a new attempt, and
        // another name right after is another one.
        ExecCase{"AttemptsApart",
                 failed(0.002, "/bin/prog", "ENOENT") + failed(1.002, "/bin/prog", "ETXTBSY") +
                     failed(1.0021, "/bin/other", "E2BIG") + exit127,
                 3,
                 {"0.002 s  spawner 11 tries to exec /bin/prog",
                  "1.002 s  spawner 11 tries to exec /bin/prog [\"prog\", \"-x\"]: ETXTBSY (the "
                  "file is open for writing)",
                  "1.002 s  spawner 11 tries to exec /bin/other [\"prog\", \"-x\"]: E2BIG "
                  "(argument list too long)"},
                 "spawner"}),
    [](const testing::TestParamInfo<ExecCase> &i) { return std::string(i.param.name); });

TEST(FailedExecOutputs, PictureTraceFileAndPageShowAMark) {
    auto m =
        trace::build_model(fixture::inline_events(start + failed(0.002, "/usr/bin/prog", "ENOENT") +
                                                  failed(0.0021, "/bin/prog", "ENOENT") + exit127));
    std::string svg = trace::svg(m);
    EXPECT_NE(svg.find("exec prog: ENOENT"), std::string::npos) << svg;
    EXPECT_NE(svg.find("exec that failed"), std::string::npos) << "legend\n" << svg;
    EXPECT_NE(svg.find("tried /usr/bin/prog (ENOENT) /bin/prog (ENOENT)"), std::string::npos)
        << svg;
    EXPECT_EQ(svg.find("exec_failed"), std::string::npos) << svg;
    std::string json = trace::chrome_trace(m);
    EXPECT_NE(json.find("\"exec failed: prog: ENOENT\""), std::string::npos) << json;
    std::string page = trace::page(m, trace::story_lines(m));
    EXPECT_NE(page.find("exec_failed: {"), std::string::npos) << "the page has no shape for it";
}

} // namespace
