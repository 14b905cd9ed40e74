// Real tools and small launchers traced as a user runs them, on the run's
// pseudo-terminal, and judged by what really happened: every failed exec
// is told with its error, on the process that tried, which keeps its name.
#include "harness.h"
#include "model/model.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

std::vector<std::string> path_dirs() {
    std::vector<std::string> out;
    const char *p = std::getenv("PATH");
    std::stringstream s(p ? p : "");
    std::string dir;
    while (std::getline(s, dir, ':'))
        out.push_back(dir.empty() ? "." : dir);
    return out;
}

// How many places a PATH search for name fails in before it finds it.
std::size_t misses_before(const std::string &name) {
    std::size_t n = 0;
    for (const auto &d : path_dirs()) {
        if (access((d + "/" + name).c_str(), X_OK) == 0)
            return n;
        ++n;
    }
    return n;
}

std::string story_of(const traced::Traced &t) {
    return traced::slurp(t.dir + "/story.txt");
}

// Every failed exec of the run has a story line on its own task that names
// its error.
void expect_every_failure_told(const traced::Traced &t, const std::string &story) {
    for (const auto &e : t.of("exec_failed")) {
        std::string err = e.args.value("errno", "");
        EXPECT_FALSE(err.empty()) << t.dump();
        std::string who = " " + std::to_string(e.tid) + " ";
        bool told = false;
        std::istringstream lines(story);
        for (std::string line; std::getline(lines, line);)
            told |= line.find(who) != std::string::npos && line.find(err) != std::string::npos;
        EXPECT_TRUE(told) << "failure of " << e.args.value("path", "") << " (" << err
                          << ") not told\n"
                          << story << t.dump();
    }
    EXPECT_EQ(story.find("exec_failed"), std::string::npos) << story;
}

TEST(FailedExecs, LauncherTellsEverySearchAndErrorOnTheChild) {
    std::string dir = harness::fresh_dir();
    auto t = traced::trace_run(traced::corpus_path("spawnfail"), {dir});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    ASSERT_TRUE(t.events_read) << t.dump();
    std::string story = story_of(t);
    // What the program saw.
    EXPECT_NE(t.run.out.find("posix_spawnp no-such-program: ENOENT"), std::string::npos)
        << t.dump();
    EXPECT_NE(t.run.out.find("execv " + dir + "/plain.txt: status 126"), std::string::npos)
        << t.dump();

    std::size_t places = path_dirs().size();
    std::string not_found = "looks up \"no-such-program\" in PATH: not found in " +
                            std::to_string(places) + " places (ENOENT)";
    std::size_t searches = 0;
    for (std::size_t at = story.find(not_found); at != std::string::npos;
         at = story.find(not_found, at + 1))
        ++searches;
    EXPECT_EQ(searches, 2u) << "posix_spawnp and execlp\n" << story;
    EXPECT_NE(story.find("tries to exec " + dir + "/plain.txt [\"" + dir +
                         "/plain.txt\"]: EACCES (permission denied)"),
              std::string::npos)
        << story;
    EXPECT_NE(story.find("tries to exec " + dir + "/words.sh [\"" + dir + "/words.sh\"]: ENOEXEC"),
              std::string::npos)
        << story;
    std::size_t misses = misses_before("true");
    if (misses > 0) {
        EXPECT_NE(story.find("looks up \"true\" in PATH: found "), std::string::npos) << story;
        EXPECT_NE(story.find("after " + std::to_string(misses) +
                             (misses == 1 ? " place failed" : " places failed")),
                  std::string::npos)
            << story;
    }
    // Each failure is the child's (posix_spawn's vfork child too), and the
    // child keeps the launcher's name until an exec succeeds.
    int root = t.root();
    std::size_t failures = 0;
    for (const auto &e : t.of("exec_failed")) {
        EXPECT_NE(e.pid, root) << t.dump();
        ++failures;
    }
    EXPECT_EQ(failures, 2 * places + 2 + misses) << t.dump();
    EXPECT_EQ(story.find("no-such-program "), std::string::npos)
        << "a process named after a program that never ran\n"
        << story;
    expect_every_failure_told(t, story);
}

} // namespace

namespace {

// What the terminal got, line by line: the pseudo-terminal's bytes and the
// standard error pipe's, without their line ends.
std::multiset<std::string> transcript_lines(const harness::Run &run) {
    std::multiset<std::string> out;
    for (const std::string *text : {&run.out, &run.err}) {
        std::string line;
        for (char c : *text) {
            if (c == '\r')
                continue;
            if (c == '\n') {
                out.insert(line);
                line.clear();
            } else {
                line += c;
            }
        }
        if (!line.empty())
            out.insert(line);
    }
    return out;
}

std::multiset<std::string> model_lines(const trace::Model &m) {
    std::multiset<std::string> out;
    for (const auto &l : m.lines)
        out.insert(l.text);
    return out;
}

std::string lines_of(const std::multiset<std::string> &lines) {
    std::string s;
    for (const auto &l : lines)
        s += "  [" + l + "]\n";
    return s;
}

// The terminal lines of the model and of the story are exactly what the
// terminal got; every byte written into a pipe of the run is read or told
// as never read.
void expect_told_as_it_happened(const traced::Traced &t) {
    auto model = trace::build_model(t.events);
    std::string story = story_of(t);
    EXPECT_EQ(model_lines(model), transcript_lines(t.run))
        << "model:\n"
        << lines_of(model_lines(model)) << "terminal:\n"
        << lines_of(transcript_lines(t.run)) << story << t.dump();
    std::size_t prints = 0;
    std::istringstream lines(story);
    for (std::string line; std::getline(lines, line);)
        prints += line.find(" prints \"") != std::string::npos;
    std::size_t marks = 0;
    for (const auto &l : model.lanes)
        for (const auto &k : l.marks)
            marks += k.kind == "output";
    EXPECT_EQ(prints, marks) << story;
    std::map<int, long> written, carried, unread;
    for (const auto &e : t.events) {
        if (e.kind != trace::Kind::write || e.args.value("result", 0L) <= 0)
            continue;
        auto target = e.args.value("target", nlohmann::json::object());
        if (target.value("kind", "") == "pipe")
            written[target.value("pipe", 0)] += e.args.value("result", 0L);
        if (target.value("kind", "") == "socket") // a socket pair's way out
            written[target.value("sends", 0)] += e.args.value("result", 0L);
    }
    for (const auto &a : model.arrows)
        if (a.kind == "pipe")
            carried[a.args.value("pipe", 0)] += a.args.value("len", 0L);
    for (const auto &l : model.lanes)
        for (const auto &k : l.marks)
            if (k.kind == "unread")
                unread[k.args.value("pipe", 0)] += k.args.value("len", 0L);
    for (const auto &[pipe, n] : written)
        EXPECT_EQ(n, carried[pipe] + unread[pipe]) << "pipe " << pipe << "\n" << story;
    expect_every_failure_told(t, story);
}

std::string tool(const std::string &name) {
    for (const auto &d : path_dirs())
        if (access((d + "/" + name).c_str(), X_OK) == 0)
            return d + "/" + name;
    return "/usr/bin/" + name;
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

TEST(Writes, MakesRecipesWriteIntoTheirTargetsNotTheTerminal) {
    std::string dir = harness::fresh_dir();
    write_file(dir + "/Makefile",
               "all: a b c d\n\t@echo built\na b c d:\n\tsleep 0.2; echo $@ > $@\n");
    auto t = traced::trace_run(tool("make"), {"-s", "-j4", "-C", dir});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    for (const char *target : {"a", "b", "c", "d"}) {
        // Each recipe's shell is a process of its own: it writes the target.
        EXPECT_NE(
            story.find(" writes \"" + std::string(target) + "\\n\" into " + dir + "/" + target),
            std::string::npos)
            << story;
        EXPECT_EQ(story.find("prints \"" + std::string(target) + "\""), std::string::npos) << story;
    }
    EXPECT_NE(story.find("prints \"built\""), std::string::npos) << story;
}

TEST(Writes, AScriptsRedirectionsAreToldWhereTheyWent) {
    std::string dir = harness::fresh_dir();
    write_file(dir + "/tool.sh", "echo visible\n"
                                 "echo hidden >/dev/null\n"
                                 "echo to-err 1>&2\n"
                                 "ls /no/such/dir 2>/dev/null\n"
                                 "echo saved > " +
                                     dir +
                                     "/out.txt\n"
                                     "seq 1 3000 | sort -n | head -3\n");
    auto t = traced::trace_run("/bin/sh", {dir + "/tool.sh"});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    const std::vector<std::string> told = {
        "prints \"visible\"", "discards \"hidden\\n\" (fd 1 is /dev/null)", "prints \"to-err\"",
        "writes \"saved\\n\" into " + dir + "/out.txt", "prints \"1\""};
    for (const auto &line : told)
        EXPECT_NE(story.find(line), std::string::npos) << line << "\n" << story;
    // ls's complaint went nowhere.
    EXPECT_NE(story.find("discards \"ls: cannot access"), std::string::npos) << story;
    EXPECT_EQ(story.find("prints \"ls:"), std::string::npos) << story;
}

} // namespace

namespace {

// timeout puts itself and its command in a group of their own and, at the
// end of the time, signals the command and then the whole group.
TEST(GroupSignals, TimeoutSignalsItsCommandAndItsOwnGroup) {
    auto t = traced::trace_run(tool("timeout"), {"-s", "TERM", "0.3", "sleep", "5"});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    int root = t.root();
    auto sleeps = t.made(root);
    ASSERT_EQ(sleeps.size(), 1u) << t.dump();
    std::string group = "sends SIGTERM to its own process group " + std::to_string(root) +
                        " (timeout " + std::to_string(root);
    EXPECT_NE(story.find(group), std::string::npos) << story;
    EXPECT_EQ(story.find("SIGTERM to 0"), std::string::npos) << story;
    bool group_kill = false;
    for (const auto &e : t.of("kill", root))
        if (e.args.value("target", 1) == 0) {
            group_kill = true;
            EXPECT_EQ(e.args.value("group", 0), root) << t.dump();
            auto members = e.args.value("members", nlohmann::json::array());
            EXPECT_NE(std::find(members.begin(), members.end(), root), members.end()) << t.dump();
        }
    EXPECT_TRUE(group_kill) << t.dump();
    EXPECT_NE(story.find("sleep " + std::to_string(sleeps[0]) + " ended by SIGTERM"),
              std::string::npos)
        << story;
    // sleep(1) has no interposing library: its sleep is the kernel's, cut
    // short by its end.
    EXPECT_NE(story.find("sleep " + std::to_string(sleeps[0]) + " sleeps 5 s"), std::string::npos)
        << story;
}

} // namespace

namespace {

std::size_t count_of(const std::string &story, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = story.find(what); at != std::string::npos; at = story.find(what, at + 1))
        ++n;
    return n;
}

// Every form of sleeping and of waiting for a signal, each told once, in
// the program that has the interposing library and in its child.
TEST(Sleeps, EveryFormIsToldOnceWithWhatEndedIt) {
    auto t = traced::trace_run(traced::corpus_path("sleepers"), {});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    int root = t.root();
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    std::string me = "sleepers " + std::to_string(root) + " ";
    std::string kid = "sleepers " + std::to_string(kids[0]) + " ";
    EXPECT_EQ(count_of(story, me + "sleeps 0.1 s\n"), 1u) << story;
    EXPECT_EQ(count_of(story, me + "sleeps 0.15 s\n"), 2u) << story;
    EXPECT_EQ(count_of(story, me + "sleeps 0.2 s (until a set time on its clock)"), 1u) << story;
    EXPECT_EQ(count_of(story, me + "sleeps 1 s"), 1u) << "sleep() told once\n" << story;
    EXPECT_EQ(count_of(story, me + "waits for a signal (pause) after 1."), 1u) << story;
    EXPECT_EQ(count_of(story, "woken by SIGALRM\n"), 1u) << story;
    EXPECT_EQ(count_of(story, me + "waits for a signal (sigsuspend) after 0."), 1u) << story;
    EXPECT_EQ(count_of(story, "woken by SIGUSR1 from " + std::to_string(kids[0])), 1u) << story;
    EXPECT_EQ(count_of(story, "takes SIGUSR1 from " + std::to_string(kids[0])), 1u) << story;
    EXPECT_EQ(count_of(story, kid + "sleeps 0.2 s\n"), 2u) << story;
}

} // namespace

namespace {

// A socket pair's bytes travel like a pipe's, one pipe each way.
TEST(SocketPairs, BytesTravelEachWayAsArrows) {
    auto t = traced::trace_run(traced::corpus_path("pairtalk"), {});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    auto pairs = t.of("socketpair");
    ASSERT_EQ(pairs.size(), 1u) << t.dump();
    int there = pairs[0].args["pipes"][0], back = pairs[0].args["pipes"][1];
    auto model = trace::build_model(t.events);
    int root = t.root();
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    std::vector<std::string> carried;
    for (const auto &a : model.arrows)
        if (a.kind == "pipe")
            carried.push_back(std::to_string(a.args.value("pipe", 0)) + " " +
                              std::to_string(a.from) + ">" + std::to_string(a.to) + " " +
                              trace::bytes_of(a.args.value("data", "")));
    std::sort(carried.begin(), carried.end());
    std::vector<std::string> want = {std::to_string(there) + " " + std::to_string(root) + ">" +
                                         std::to_string(kids[0]) + " ping",
                                     std::to_string(back) + " " + std::to_string(kids[0]) + ">" +
                                         std::to_string(root) + " pong"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(carried, want) << story;
    EXPECT_NE(story.find("creates a socket pair (fds "), std::string::npos) << story;
    EXPECT_NE(story.find("writes \"ping\" into socket pair fd "), std::string::npos) << story;
}

} // namespace

namespace {

// A named pipe made with mkfifo in the run: found by its path in the
// descriptors opened on it, its bytes travel as a pipe's.
TEST(NamedPipes, AFifoMadeInTheRunCarriesArrows) {
    std::string dir = harness::fresh_dir();
    auto t = traced::trace_run(traced::corpus_path("fifotalk"), {dir});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    EXPECT_NE(story.find("makes the named pipe " + dir + "/talk.fifo (pipe "), std::string::npos)
        << story;
    auto model = trace::build_model(t.events);
    int root = t.root();
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    std::string carried;
    for (const auto &a : model.arrows)
        if (a.kind == "pipe" && a.from == kids[0] && a.to == root)
            carried += trace::bytes_of(a.args.value("data", ""));
    EXPECT_EQ(carried, "hello through the fifo\n") << story;
}

} // namespace

namespace {

// A signal that runs no handler (the child's SIGCHLD) does not end a
// sleep: the kernel takes it up again, and it is one sleep to its end.
TEST(Sleeps, AnIgnoredSignalDoesNotCutASleepShort) {
    auto t = traced::trace_run(traced::corpus_path("naptime"), {});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    expect_told_as_it_happened(t);
    std::string story = story_of(t);
    int root = t.root();
    auto sleeps = t.of("sleep", root);
    std::size_t kernel = 0;
    for (const auto &e : sleeps) {
        if (!e.args.contains("call"))
            continue;
        ++kernel;
        EXPECT_FALSE(e.args.value("woken", false)) << t.dump();
        EXPECT_GT(e.t - e.args.value("since", 0.0), 0.29) << t.dump();
    }
    EXPECT_EQ(kernel, 1u) << t.dump();
    EXPECT_EQ(count_of(story, "naptime " + std::to_string(root) + " sleeps 0.3 s\n"), 1u) << story;
}

} // namespace

namespace {

// A zombie left by a parent that never waits goes, when the parent ends, to
// whoever adopts the run's orphans: told as adopted and collected by it,
// and a zombie no longer. Two adopters: the test itself, which collects in
// its own time, and a subreaper that collects at once (as a container's
// init does), before the tracer can read the zombie's new parent, in a run
// with no other orphan to show who that is.
struct Adopter {
    const char *name;
    bool reaper;
};

class Orphans : public ::testing::TestWithParam<Adopter> {};

TEST_P(Orphans, AZombieLeftBehindIsCollectedByTheAdopter) {
    auto t = traced::trace_run(traced::corpus_path("leftzombie"), {}, traced::setup([](auto &s) {
                                   if (GetParam().reaper)
                                       s.launcher = traced::corpus_path("reaper");
                               }));
    ASSERT_TRUE(t.run.clean()) << t.dump();
    const std::string story = story_of(t);
    const std::string all = story + t.dump();
    const pid_t adopter = GetParam().reaper ? t.run.starter : t.run.adopter;

    auto model = trace::build_model(t.events);
    auto lane = std::find_if(model.lanes.begin(), model.lanes.end(), [&](const trace::Lane &l) {
        return l.parent == model.root && l.tid != model.root;
    });
    ASSERT_NE(lane, model.lanes.end()) << all;
    const std::string who = "leftzombie " + std::to_string(lane->tid) + " ";
    const std::string by = std::to_string(adopter) + " ";
    EXPECT_NE(story.find(who + "adopted by " + by), std::string::npos) << all;
    EXPECT_NE(story.find(who + "collected by " + by), std::string::npos) << all;
    EXPECT_EQ(lane->adopter, adopter) << all;
    EXPECT_GE(lane->reaped, 0) << all;
    for (const auto &s : lane->stretches)
        EXPECT_FALSE(s.open) << s.kind << " still open at the end\n" << all;
}

INSTANTIATE_TEST_SUITE_P(Adopters, Orphans,
                         ::testing::Values(Adopter{"the_test", false},
                                           Adopter{"a_reaper_that_collects_at_once", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

namespace {

// The classic pipe of three thousand lines from a child to its parent:
// the writer's lines, and the reads between the few that stand out, are
// told as rounds, and every byte the parent says it got is still carried
// by the arrows, none told as left unread.
TEST(Pipes, ALongRunOfLinesIsToldAsRoundsWithEveryByte) {
    auto t = traced::trace_run(traced::corpus_path("linepipe"), {"3000"});
    ASSERT_TRUE(t.run.clean()) << t.dump();
    EXPECT_EQ(t.run.exit_code(), 0) << t.run.transcript();
    long written = 0; // "line 0\n" to "line 2999\n"
    for (int i = 0; i < 3000; ++i)
        written += static_cast<long>(std::to_string(i).size()) + 6;
    EXPECT_NE(t.run.out.find(std::to_string(written) + " bytes"), std::string::npos)
        << t.run.transcript();
    auto model = trace::build_model(t.events);
    long carried = 0;
    std::size_t unread = 0;
    for (const auto &a : model.arrows)
        if (a.kind == "pipe")
            carried += a.args.value("len", 0L);
    for (const auto &l : model.lanes)
        for (const auto &m : l.marks)
            unread += m.kind == "unread";
    EXPECT_EQ(carried, written);
    EXPECT_EQ(unread, 0u);
    std::string story = story_of(t);
    auto kids = t.made(t.root());
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    // The writer's three thousand writes never wait (the pipe holds them
    // all): a few lines, one of them the rounds. (How the reads go round
    // depends on how the two take turns.)
    std::istringstream lines(story);
    int writer_lines = 0;
    bool rounds = false;
    std::string tag = " " + std::to_string(kids[0]) + " ";
    for (std::string line; std::getline(lines, line);)
        if (line.find(tag) != std::string::npos) {
            ++writer_lines;
            rounds |= line.find(" goes round the same call 2,994 times in ") != std::string::npos &&
                      line.find(": writes into pipe 1; ") != std::string::npos;
        }
    EXPECT_TRUE(rounds) << story;
    EXPECT_LT(writer_lines, 20) << story;
}

} // namespace
