// Real tools told as they happened, on small hand-made runs: execs that
// fail, alone or as the places of a PATH search, told once, on the task that
// tried, which keeps its program.
#include "fixture.h"
#include "outputs.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Shared opening of the exec cases: program 10 vforks task 11. The spawn event gives the child no
// name, so the story calls it "spawner 11" until a successful exec event renames it. Case events
// are appended as further JSON lines, which is why each piece ends in a newline.
const std::string start =
    R"({"t":0,"pid":10,"kind":"start","name":"spawner","argv":["./spawner"],"adopter":1,"adopter_name":"init"})"
    "\n"
    R"({"t":0.001,"pid":10,"kind":"spawn","child":11,"how":"vfork"})"
    "\n";

// One failed execve of task 11 as a JSON line. The path and the error are spliced in raw, so
// neither may hold characters that JSON would need escaped. The argv stays prog -x whatever the
// path is: the SearchFound case looks up ls, so the name it expects comes from the path and not
// from argv.
std::string failed(double t, const std::string &path, const std::string &err) {
    return R"({"t":)" + std::to_string(t) +
           R"(,"pid":11,"kind":"exec_failed","call":"execve","path":")" + path +
           R"(","argv":["prog","-x"],"errno":")" + err + "\"}\n";
}

std::string story_of(const trace::Model &m) {
    return trace::story(m);
}

// A plain substring search, so an expectation may be the start or the middle of a line, and text
// after it goes unnoticed. To pin the end of a line as well, the expected string has to carry its
// own "\n", as the sleep cases do.
bool has_line(const std::string &story, const std::string &line) {
    return story.find(line) != std::string::npos;
}

// One run of task 11 after the shared opening. The name becomes part of the test's name, so it may
// hold only letters, digits and underscores.
struct ExecCase {
    const char *name;
    std::string events;
    // Counts attempts, not events: the three ENOENT events of SearchNotFound make one mark.
    std::size_t marks;              // failed-exec marks on the child's lane
    std::vector<std::string> story; // each in the story
    // Stays "spawner" unless an exec event follows the failures, as in SearchFound, where it ends
    // as "ls".
    std::string child_name;         // the child's name at the end
};

class FailedExec : public testing::TestWithParam<ExecCase> {};

// Builds the model once and checks it from two sides: the marks on the lanes and the wording of
// the story. The story is streamed into the assertions so that a failure shows what was told
// instead.
TEST_P(FailedExec, IsOneStepOnTheTaskThatTriedAndKeepsItsProgram) {
    const auto &c = GetParam();
    auto m = trace::build_model(fixture::inline_events(start + c.events));
    std::string story = story_of(m);
    const auto &child = fixture::lane(m, 11);
    // count_if returns a signed difference, and the cast keeps the comparison with the unsigned
    // expectation free of mixed signs.
    auto count = static_cast<std::size_t>(
        std::count_if(child.marks.begin(), child.marks.end(),
                      [](const trace::Mark &k) { return k.kind == "exec_failed"; }));
    EXPECT_EQ(count, c.marks) << story;
    // Each expected line is looked up on its own, so neither their order nor extra lines between
    // them are checked here.
    for (const auto &line : c.story)
        EXPECT_TRUE(has_line(story, line)) << "missing: " << line << "\n" << story;
    EXPECT_EQ(child.name, c.child_name) << story;
    // The child was made by vfork and still carries its parent's name, so a mark on the wrong lane
    // would be easy to overlook in the story; the parent's lane is checked directly.
    for (const auto &k : fixture::lane(m, 10).marks)
        EXPECT_NE(k.kind, "exec_failed") << "drawn on the parent\n" << story;
    // The raw event kind must not reach the reader; the story has to put the failure into words.
    EXPECT_EQ(story.find("exec_failed"), std::string::npos) << story;
}

// The usual end of a child whose exec failed: 127 is the status shells give for a command that was
// not found.
const std::string exit127 = R"({"t":0.009,"pid":11,"kind":"exit","status":127})"
                            "\n";

// Failures of one name at different places within a fraction of a millisecond are one search, told
// at the time of the first: 0.002, 0.0021 and 0.0022 give one line at 0.002 s. In SearchFound the
// exec at 0.0023 also prints as 0.002 s, because the story shows three decimals. A single place is
// told as an attempt to exec that path, without mention of PATH. The function at the end names
// each test after its case.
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

// The same kind of search, two places and no success, followed through the other outputs, which
// each have their own way to show a mark.
TEST(FailedExecOutputs, PictureTraceFileAndPageShowAMark) {
    auto m =
        trace::build_model(fixture::inline_events(start + failed(0.002, "/usr/bin/prog", "ENOENT") +
                                                  failed(0.0021, "/bin/prog", "ENOENT") + exit127));
    std::string svg = trace::svg(m);
    EXPECT_NE(svg.find("exec prog: ENOENT"), std::string::npos) << svg;
    EXPECT_NE(svg.find("exec that failed"), std::string::npos) << "legend\n" << svg;
    // Every place tried is listed with its own error, in the order of the attempts, although the
    // two events share one mark.
    EXPECT_NE(svg.find("tried /usr/bin/prog (ENOENT) /bin/prog (ENOENT)"), std::string::npos)
        << svg;
    EXPECT_EQ(svg.find("exec_failed"), std::string::npos) << svg;
    std::string json = trace::chrome_trace(m);
    // The quotes on both sides are part of the search, so the JSON string must be exactly this
    // text with nothing before or after it.
    EXPECT_NE(json.find("\"exec failed: prog: ENOENT\""), std::string::npos) << json;
    std::string page = trace::page(m, trace::story_lines(m));
    // Here the raw kind is wanted, unlike in the picture: the page's script looks shapes up by
    // kind, and this is the key of that entry.
    EXPECT_NE(page.find("exec_failed: {"), std::string::npos) << "the page has no shape for it";
}

} // namespace

namespace {

// A run on a terminal whose standard error went into a pipe of the caller's
// (as under a harness), with writes that went elsewhere too.
std::string run_with_output(const std::string &output, const std::string &writes) {
    // The start object is left open before the output text and closed after it. The text must
    // therefore be empty or begin with a comma and a further key; empty gives a trace that does
    // not record where its output went.
    return R"({"t":0,"pid":20,"kind":"start","name":"tool","argv":["./tool"],"adopter":1,"adopter_name":"init")" +
           output + "}\n" + writes;
}

// Descriptor 1 is the terminal and descriptor 2 the caller's pipe. The leading comma lets it be
// spliced into the start event.
const std::string tty_and_pipe =
    R"(,"output":{"1":{"kind":"tty","path":"/dev/pts/4"},"2":{"kind":"other","path":"pipe:[77]"}})";

// One complete write by task 20. The target is a whole JSON object, not a path. The data is hex
// with two digits a byte, so half its length is the byte count: "68690a" is "hi" and a newline, 3
// bytes, for both len and result. Anything in extra follows the data and must begin with a comma.
std::string write(double t, int fd, const std::string &target, const std::string &hex,
                  const std::string &extra = "") {
    return R"({"t":)" + std::to_string(t) + R"(,"pid":20,"kind":"write","fd":)" +
           std::to_string(fd) + R"(,"target":)" + target + R"(,"len":)" +
           std::to_string(hex.size() / 2) + R"(,"result":)" + std::to_string(hex.size() / 2) +
           R"(,"data":")" + hex + "\"" + extra + "}\n";
}

// One run of task 20, with what the terminal should show and what the story should say about the
// same writes.
struct WriteCase {
    const char *name;
    std::string events;
    // Compared as a whole, so a missing, additional or misplaced line fails. The texts carry no
    // newline.
    std::vector<std::string> lines; // the terminal's, in order
    std::vector<std::string> story; // each in the story
    // Empty unless the run's output went into a file; then it is the word "file" and the path.
    std::string output_to;
};

class WriteGoesWhereItWent : public testing::TestWithParam<WriteCase> {};

// Checks the same writes in the model's terminal lines, in the story and in the page, so that the
// three cannot disagree about which writes count as output.
TEST_P(WriteGoesWhereItWent, OnlyTheRunsOutputIsPrinted) {
    const auto &c = GetParam();
    auto m = trace::build_model(fixture::inline_events(c.events));
    std::string story = trace::story(m);
    std::vector<std::string> lines;
    for (const auto &l : m.lines)
        lines.push_back(l.text);
    EXPECT_EQ(lines, c.lines) << story;
    for (const auto &line : c.story)
        EXPECT_TRUE(has_line(story, line)) << "missing: " << line << "\n" << story;
    EXPECT_EQ(m.output_to, c.output_to);
    std::string page = trace::page(m, trace::story_lines(m));
    // Both sides are booleans: the page must name the destination exactly when one is expected.
    // For an empty expectation the search is for an empty "output_to" entry, which must be left
    // out too.
    EXPECT_EQ(page.find("\"output_to\":\"" + c.output_to + "\"") != std::string::npos,
              !c.output_to.empty())
        << "the page's terminal pane says where the output went";
    EXPECT_EQ(story.find("file_write"), std::string::npos) << story;
    // Counts the verb with its surrounding spaces, moving one character past each hit. The total
    // must match the terminal's lines, so a write told as "writes" or "discards" cannot also be
    // told as a print: "a" into a file and "done" on the terminal give one line and one print.
    std::size_t prints = 0;
    for (std::size_t at = story.find(" prints "); at != std::string::npos;
         at = story.find(" prints ", at + 1))
        ++prints;
    EXPECT_EQ(prints, c.lines.size()) << "a print per terminal line\n" << story;
}

// Targets for write(). This path is the one recorded for descriptor 1 in tty_and_pipe, which makes
// such a write part of the run's output.
const std::string tty = R"({"kind":"tty","path":"/dev/pts/4"})";
const std::string file_a = R"({"kind":"file","path":"/tmp/mk/a"})";
// Its kind is "file" just like file_a, so only the path sets a discarded write apart from one into
// a real file.
const std::string null = R"({"kind":"file","path":"/dev/null"})";
// The same pipe as descriptor 2 in tty_and_pipe. Its kind is not "tty", yet writes into it must be
// printed because the run's own standard error went there.
const std::string their_pipe = R"({"kind":"other","path":"pipe:[77]"})";

// Printed text drops the final newline, while written and discarded text shows it as \n. In
// PiecesOfALineAreOneWrite, "ls: " at 0.1 has no newline, so "no\n" at 0.1001 completes it and
// both are told at 0.100 s; the write at 0.2 starts a new line and is told apart. In
// OlderTraceCountsEveryWriteAsOutput the target is the same file_a that is only written into
// elsewhere, and it is printed because no output was recorded.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteGoesWhereItWent,
    testing::Values(
        WriteCase{"TerminalAndTheCallersPipeAreOutput",
                  run_with_output(tty_and_pipe, write(0.1, 1, tty, "68690a") +
                                                    write(0.2, 2, their_pipe, "6f6f70730a")),
                  {"hi", "oops"},
                  {"0.100 s  tool 20 prints \"hi\"", "0.200 s  tool 20 prints \"oops\""},
                  ""},
        WriteCase{
            "AFileIsWrittenIntoNotPrinted",
            run_with_output(tty_and_pipe,
                            write(0.1, 1, file_a, "610a") + write(0.2, 1, tty, "646f6e650a")),
            {"done"},
            {"0.100 s  tool 20 writes \"a\\n\" into /tmp/mk/a", "0.200 s  tool 20 prints \"done\""},
            ""},
        WriteCase{"DevNullDiscards",
                  run_with_output(tty_and_pipe, write(0.1, 2, null, "6e6f0a")),
                  {},
                  {"0.100 s  tool 20 discards \"no\\n\" (fd 2 is /dev/null)"},
                  ""},
        // A recipe's shell, folded into the command of its caller.
        WriteCase{"AFoldedCommandsRedirection",
                  run_with_output(tty_and_pipe,
                                  write(0.1, 1, file_a, "610a",
                                        R"(,"via":"command","writer":21,"writer_name":"sh")")),
                  {},
                  {"0.100 s  tool 20 command writes \"a\\n\" into /tmp/mk/a"},
                  ""},
        // tracetree's own output into a file: that file's lines are the
        // run's output, and another file is still another file.
        WriteCase{
            "OutputIntoAFile",
            run_with_output(
                R"(,"output":{"1":{"kind":"file","path":"/tmp/log"},"2":{"kind":"file","path":"/tmp/log"}})",
                write(0.1, 1, R"({"kind":"file","path":"/tmp/log"})", "780a") +
                    write(0.2, 1, file_a, "790a")),
            {"x"},
            {"0.100 s  tool 20 prints \"x\"", "0.200 s  tool 20 writes \"y\\n\" into /tmp/mk/a"},
            "file /tmp/log"},
        // An unbuffered standard error's pieces of one line are one write.
        WriteCase{"PiecesOfALineAreOneWrite",
                  run_with_output(tty_and_pipe, write(0.1, 2, null, "6c733a20") +
                                                    write(0.1001, 2, null, "6e6f0a") +
                                                    write(0.2, 2, null, "6e6f0a")),
                  {},
                  {"0.100 s  tool 20 discards \"ls: no\\n\" (fd 2 is /dev/null)",
                   "0.200 s  tool 20 discards \"no\\n\" (fd 2 is /dev/null)"},
                  ""},
        // A trace that does not say where the output went: every write to 1
        // and 2 is output, but /dev/null is still nowhere.
        WriteCase{"OlderTraceCountsEveryWriteAsOutput",
                  run_with_output("", write(0.1, 1, file_a, "610a") + write(0.2, 2, null, "6e0a")),
                  {"a"},
                  {"0.100 s  tool 20 prints \"a\"", "0.200 s  tool 20 discards \"n\\n\""},
                  ""}),
    [](const testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// A reader that stops early: of the writer's ten bytes it reads four and
// closes its end, and the rest is thrown away with the pipe.
TEST(PipeBytes, EveryByteIsReadOrToldAsNeverRead) {
    // The cases differ only in what happens to the read ends after four bytes were taken, and thus
    // in the reason given for the six left over.
    struct Case {
        const char *name;
        std::string tail; // after the write and the read
        std::string told;
    };
    // The pipe exists before the fork, so both tasks hold both of its ends. Task 30 writes
    // "0123456789" and task 31 reads "0123", which leaves 10 - 4 = 6 bytes unread.
    const std::string head =
        R"({"t":0,"pid":30,"kind":"start","name":"pipeline","argv":["./pipeline"],"adopter":1,"adopter_name":"init"})"
        "\n"
        R"({"t":0.001,"pid":30,"kind":"pipe","pipe":1,"fds":[3,4]})"
        "\n"
        R"({"t":0.002,"pid":30,"kind":"spawn","child":31,"how":"fork"})"
        "\n"
        R"({"t":0.003,"pid":30,"kind":"write","fd":4,"target":{"kind":"pipe","pipe":1,"end":"write"},"len":10,"result":10,"data":"30313233343536373839"})"
        "\n"
        R"({"t":0.004,"pid":31,"kind":"read","fd":3,"target":{"kind":"pipe","pipe":1,"end":"read"},"len":4,"result":4,"data":"30313233","since":0.003})"
        "\n";
    // In the first case the child's close at 0.005 does not end the pipe, since the parent still
    // holds fd 3; the bytes are lost at the parent's close at 0.006, and that is the time to be
    // told. With no closes at all the bytes simply remain. Both lines carry the time of the write,
    // 0.003.
    const Case cases[] = {
        {"reader closes",
         R"({"t":0.005,"pid":31,"kind":"close","fd":3,"pipe":1,"end":"read"})"
         "\n"
         R"({"t":0.006,"pid":30,"kind":"close","fd":3,"pipe":1,"end":"read"})"
         "\n",
         "0.003 s  pipeline 30 6 bytes it wrote into pipe 1 were never read: the pipe's last "
         "reader closed it at 0.006 s and they were thrown away"},
        {"still held", "",
         "0.003 s  pipeline 30 6 bytes it wrote into pipe 1 were never read: still in the pipe "
         "when the trace ends"},
    };
    for (const auto &c : cases) {
        auto m = trace::build_model(fixture::inline_events(head + c.tail));
        std::string story = trace::story(m);
        EXPECT_TRUE(has_line(story, c.told)) << c.name << "\n" << story;
        // Adds up the bytes on the arrows from writer to reader. Only what was read may travel, so
        // the sum is 4 and not the 10 written.
        long carried = 0;
        for (const auto &a : m.arrows)
            if (a.kind == "pipe")
                carried += a.args.value("len", 0L);
        EXPECT_EQ(carried, 4) << c.name;
        // The leftover is told in the story; no string in the trace file may begin with "unread".
        EXPECT_EQ(trace::chrome_trace(m).find("\"unread"), std::string::npos) << c.name;
    }
    // All read: nothing to tell.
    auto whole = trace::build_model(fixture::inline_events(
        head +
        R"({"t":0.005,"pid":31,"kind":"read","fd":3,"target":{"kind":"pipe","pipe":1,"end":"read"},"len":6,"result":6,"data":"343536373839","since":0.004})"
        "\n"));
    EXPECT_EQ(trace::story(whole).find("never read"), std::string::npos) << trace::story(whole);
}

} // namespace

namespace {

// A signal to a process group or to all: told as such, naming the members
// at the call, with an arrow from the sender to each other member.
TEST(GroupSignals, ToldAsSentToTheGroupWithAnArrowToEachMember) {
    // Each case is a kill by task 40, the signals that were seen to arrive, and the arrows that
    // must follow from the two.
    struct Case {
        const char *name;
        std::string kill;     // the kill event's own args
        std::string delivery; // signal events after it
        std::string told;
        std::vector<std::pair<int, bool>> arrows; // target, delivered
    };
    // Task 41 becomes sleep by its exec while 42 stays a plain fork, so the member list has to
    // show a name for each task: "sleep 41" but "timeout 42".
    const std::string head =
        R"({"t":0,"pid":40,"kind":"start","name":"timeout","argv":["timeout"],"adopter":1,"adopter_name":"init"})"
        "\n"
        R"({"t":0.001,"pid":40,"kind":"spawn","child":41,"how":"fork"})"
        "\n"
        R"({"t":0.002,"pid":41,"kind":"exec","path":"/usr/bin/sleep","argv":["sleep","5"],"name":"sleep"})"
        "\n"
        R"({"t":0.003,"pid":40,"kind":"spawn","child":42,"how":"fork"})"
        "\n";
    // The arguments are the last keys of the object, after a comma already written, so they must
    // not be empty or end in a comma.
    auto kill = [](const std::string &args) {
        return R"({"t":0.3,"pid":40,"kind":"kill","call":"kill","signal":"SIGTERM","signo":15,"result":0,)" +
               args + "}\n";
    };
    // The arrival of the signal at one task, a millisecond after the kill. The sender in "from" is
    // the same task 40 that made the call.
    auto got = [](int pid) {
        return R"({"t":0.301,"pid":)" + std::to_string(pid) +
               R"(,"kind":"signal","signal":"SIGTERM","signo":15,"effect":"ended","from":40})" +
               "\n";
    };
    // The targets follow kill(2): 0 is the caller's own group, a negative number such as -41 is
    // the group 41, and -1 is everything the caller may signal. A member without a signal event
    // still gets its arrow, but as not delivered: in "all" only 42 has one, so 41 is false and 42
    // true. The sender is listed among the members of its own group and yet gets no arrow to
    // itself.
    const Case cases[] = {
        {"own group",
         kill(R"("target":0,"group":40,"members":[40,41,42])"),
         got(41) + got(42),
         "0.300 s  timeout 40 sends SIGTERM to its own process group 40 (timeout 40, sleep 41, "
         "timeout 42): ok",
         {{41, true}, {42, true}}},
        {"another group",
         kill(R"("target":-41,"group":41,"members":[41])"),
         "",
         "0.300 s  timeout 40 sends SIGTERM to process group 41 (sleep 41): ok",
         {{41, false}}},
        {"all",
         kill(R"("target":-1,"all":true,"members":[41,42])"),
         got(42),
         "0.300 s  timeout 40 sends SIGTERM to every process it may signal (sleep 41, timeout 42): "
         "ok",
         {{41, false}, {42, true}}},
    };
    for (const auto &c : cases) {
        auto m = trace::build_model(fixture::inline_events(head + c.kill + c.delivery));
        std::string story = trace::story(m);
        EXPECT_TRUE(has_line(story, c.told)) << c.name << "\n" << story;
        std::vector<std::pair<int, bool>> arrows;
        for (const auto &a : m.arrows)
            if (a.kind == "signal") {
                EXPECT_EQ(a.from, 40) << c.name;
                // An arrow that says nothing about delivery counts as delivered, so only the
                // undelivered ones have to be marked.
                arrows.emplace_back(a.to, a.args.value("delivered", true));
            }
        // The expected lists are sorted by target; sorting here keeps the test independent of the
        // order in which the model holds its arrows.
        std::sort(arrows.begin(), arrows.end());
        EXPECT_EQ(arrows, c.arrows) << c.name << "\n" << story;
    }
}

} // namespace

namespace {

// Sleeps from the kernel's side and from the interposing library, and the
// waits for a signal, each told once, with what ended it.
TEST(Sleeps, EachToldOnceWithItsFormAndWhatEndedIt) {
    // Each case is the whole life of task 50 after its start.
    struct Case {
        const char *name;
        std::string events;
        std::size_t stretches; // sleep and sigwait stretches of task 50
        // These end in "\n", so the line must stop there; a stray addition such as a reason for
        // waking would fail.
        std::vector<std::string> told;
    };
    const std::string head =
        R"({"t":0,"pid":50,"kind":"start","name":"sleeper","argv":["./sleeper"],"adopter":1,"adopter_name":"init"})"
        "\n";
    // Events are stamped when the call returned and carry its start in "since". A sleep is told at
    // its start, a finished signal wait at its end: the pause from 0.5 to 1.5 appears at 1.500 s
    // "after 1.000 s", whereas the unfinished sigsuspend appears at its start. In the first case
    // the library's span 0.001 to 1.0013 encloses the kernel's 0.0011 to 1.0012, so they are one
    // sleep. For a sleep cut short or a pause, the waking signal is named by the signal event that
    // follows; sigtimedwait names its own.
    const Case cases[] = {
        {"library and kernel tell one sleep()",
         R"({"t":1.0012,"pid":50,"kind":"sleep","call":"clock_nanosleep","seconds":1,"since":0.0011})"
         "\n"
         R"({"t":1.0013,"pid":50,"kind":"sleep","seconds":1,"since":0.001})"
         "\n",
         1,
         {"0.001 s  sleeper 50 sleeps 1 s\n"}},
        {"kernel alone, relative and until a set time",
         R"({"t":0.2,"pid":50,"kind":"sleep","call":"nanosleep","seconds":0.2,"since":0.0})"
         "\n"
         R"({"t":0.5,"pid":50,"kind":"sleep","call":"clock_nanosleep","seconds":0.3,"absolute":true,"since":0.2})"
         "\n",
         2,
         {"0.000 s  sleeper 50 sleeps 0.2 s\n",
          "0.200 s  sleeper 50 sleeps 0.3 s (until a set time on its clock)\n"}},
        {"cut short by a signal",
         R"({"t":0.4,"pid":50,"kind":"sleep","call":"nanosleep","seconds":5,"woken":true,"since":0.1})"
         "\n"
         R"({"t":0.4005,"pid":50,"kind":"signal","signal":"SIGALRM","signo":14,"effect":"caught"})"
         "\n",
         1,
         {"0.100 s  sleeper 50 sleeps 5 s, woken after 0.300 s by SIGALRM\n"}},
        {"pause woken by a handled signal",
         R"({"t":1.5,"pid":50,"kind":"sigwait","call":"pause","result":-1,"errno":"EINTR","since":0.5})"
         "\n"
         R"({"t":1.5002,"pid":50,"kind":"signal","signal":"SIGUSR1","signo":10,"effect":"caught","from":51})"
         "\n",
         1,
         {"1.500 s  sleeper 50 waits for a signal (pause) after 1.000 s: woken by SIGUSR1 from "
          "51\n"}},
        {"sigtimedwait takes one, then runs out of time",
         R"({"t":0.3,"pid":50,"kind":"sigwait","call":"sigtimedwait","signals":["SIGUSR1"],"result":10,"signal":"SIGUSR1","signo":10,"from":51,"since":0.1})"
         "\n"
         R"({"t":0.5,"pid":50,"kind":"sigwait","call":"sigtimedwait","signals":["SIGUSR1","SIGTERM"],"seconds":0.2,"result":-1,"errno":"EAGAIN","since":0.3})"
         "\n",
         2,
         {"0.300 s  sleeper 50 waits for SIGUSR1 (sigtimedwait) after 0.200 s: takes SIGUSR1 from "
          "51\n",
          "0.500 s  sleeper 50 waits for SIGUSR1, SIGTERM (sigtimedwait, at most 0.2 s) after "
          "0.200 "
          "s: none came in time (EAGAIN)\n"}},
        {"still waiting at the end",
         R"({"t":2,"pid":50,"kind":"sigwait","call":"sigsuspend","since":1,"unfinished":true})"
         "\n",
         1,
         {"1.000 s  sleeper 50 waits for a signal (sigsuspend) (still waiting when the run "
          "ended)\n"}},
    };
    for (const auto &c : cases) {
        auto m = trace::build_model(fixture::inline_events(head + c.events));
        std::string story = trace::story(m);
        const auto &l = fixture::lane(m, 50);
        // Both kinds are counted together, so the same wait drawn twice, or once under each kind,
        // shows up as an excess.
        auto n = static_cast<std::size_t>(
            std::count_if(l.stretches.begin(), l.stretches.end(), [](const trace::Stretch &s) {
                return s.kind == "sleep" || s.kind == "sigwait";
            }));
        EXPECT_EQ(n, c.stretches) << c.name << "\n" << story;
        for (const auto &line : c.told)
            EXPECT_TRUE(has_line(story, line)) << c.name << ", missing: " << line << story;
        // The raw kind again must not be told. The call names in the story do not trip this, since
        // "sigtimedwait" does not contain "sigwait".
        EXPECT_EQ(story.find("sigwait "), std::string::npos) << story;
        std::string svg = trace::svg(m), json = trace::chrome_trace(m);
        EXPECT_EQ(svg.find(">sigwait"), std::string::npos) << svg;
        EXPECT_EQ(json.find("\"name\": \"sigwait"), std::string::npos) << json;
    }
}

} // namespace

namespace {

// A socket pair's two ends each send and get: each way is a pipe of its
// own, and a write lands on the way out of its end, a read on the way in.
TEST(SocketPair, EachWayCarriesItsBytes) {
    // Descriptor 3 sends on pipe 1 and gets from pipe 2, and descriptor 4 is its mirror image.
    // Task 60 sends "hi" through fd 3, which 61 gets at fd 4; "you" goes back the other way. The
    // reads ask for 64 bytes, and the result gives how many came.
    const std::string run =
        R"({"t":0,"pid":60,"kind":"start","name":"talk","argv":["./talk"],"adopter":1,"adopter_name":"init"})"
        "\n"
        R"({"t":0.001,"pid":60,"kind":"socketpair","pipes":[1,2],"fds":[3,4]})"
        "\n"
        R"({"t":0.002,"pid":60,"kind":"spawn","child":61,"how":"fork"})"
        "\n"
        R"({"t":0.003,"pid":60,"kind":"write","fd":3,"target":{"kind":"socket","path":"socket:[9]","sends":1,"gets":2},"len":2,"result":2,"data":"6869"})"
        "\n"
        R"({"t":0.004,"pid":61,"kind":"read","fd":4,"target":{"kind":"socket","path":"socket:[10]","sends":2,"gets":1},"len":64,"result":2,"data":"6869","since":0.002})"
        "\n"
        R"({"t":0.005,"pid":61,"kind":"write","fd":4,"target":{"kind":"socket","path":"socket:[10]","sends":2,"gets":1},"len":3,"result":3,"data":"796f75"})"
        "\n"
        R"({"t":0.006,"pid":60,"kind":"read","fd":3,"target":{"kind":"socket","path":"socket:[9]","sends":1,"gets":2},"len":64,"result":3,"data":"796f75","since":0.003})"
        "\n";
    auto m = trace::build_model(fixture::inline_events(run));
    std::string story = trace::story(m);
    // Direction and data are folded into one string each, so a single comparison covers both ends,
    // the bytes and the order of the arrows. Mixing up the two ways would turn an arrow round or
    // lose it.
    std::vector<std::string> arrows;
    for (const auto &a : m.arrows)
        if (a.kind == "pipe")
            arrows.push_back(std::to_string(a.from) + ">" + std::to_string(a.to) + " " + a.label);
    EXPECT_EQ(arrows, (std::vector<std::string>{"60>61 \"hi\"", "61>60 \"you\""})) << story;
    EXPECT_TRUE(has_line(story, "0.001 s  talk 60 creates a socket pair (fds 3, 4): what fd 3 "
                                "sends is pipe 1, the way back pipe 2"))
        << story;
    EXPECT_TRUE(has_line(story, "0.006 s  talk 60 reads \"you\" from socket pair fd 3 (pipe 2)"))
        << story;
    // The 2 and 3 bytes sent were all read, so neither way may report a leftover.
    EXPECT_EQ(story.find("never read"), std::string::npos) << story;
    EXPECT_EQ(trace::chrome_trace(m).find("socketpair socket"), std::string::npos);
}

} // namespace
