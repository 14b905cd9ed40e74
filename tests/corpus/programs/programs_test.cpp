// Programs that the traced one starts by exec, and the commands it runs
// itself. A program behind a wrapper (env, time, a script, make) has its
// threads and locks seen as the traced program's are, and finds the
// environment it finds untraced; one that no library can go into is said to
// be unseen, once; only the program's own system() and popen() are folded,
// while the shells that make starts are processes with their children.
#include "harness.h"
#include "model/event.h"
#include "model/model.h"
#include "outputs.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using trace::Event;
using traced::slurp;
using traced::Traced;

struct Command {
    std::string program;
    std::vector<std::string> args;
};

void write_file(const std::string &path, const std::string &text, bool executable = false) {
    std::ofstream(path) << text;
    if (executable)
        chmod(path.c_str(), 0755);
}

// The processes whose last exec ran a program of that name.
std::vector<int> runners_of(const Traced &t, const std::string &name) {
    std::vector<int> out;
    for (const auto &e : t.events)
        if ((e.kind == trace::Kind::exec && e.args.value("name", "") == name) ||
            (e.kind == trace::Kind::start && e.args.value("name", "") == name))
            out.push_back(e.pid);
    return out;
}

// A written environment with the one thing that differs from run to run
// taken out: the number of the run's terminal (make tells its recipes).
std::string environment_in(const std::string &path) {
    std::string text = slurp(path);
    for (size_t at = text.find("/dev/pts/"); at != std::string::npos;
         at = text.find("/dev/pts/", at + 1)) {
        size_t end = text.find_first_not_of("0123456789", at + 9);
        text.replace(at + 9, end - (at + 9), "N");
    }
    return text;
}

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The same command, untraced, as the traced run starts it.
harness::Run bare_run(const Command &c) {
    harness::Options o;
    o.program = c.program;
    o.args = c.args;
    o.cwd = harness::program_path("");
    const char *asan = std::getenv("ASAN_OPTIONS");
    o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
    return harness::start(o);
}

// Every lane of the run was born where the trace saw it (a fork, a thread,
// the start) and has a name.
void expect_every_lane_placed(const Traced &t) {
    trace::Model m = trace::build_model(t.events);
    for (const auto &l : m.lanes) {
        EXPECT_FALSE(l.how.empty()) << "lane " << l.tid << " first seen" << t.dump();
        EXPECT_FALSE(l.name.empty()) << "lane " << l.tid << " has no name" << t.dump();
    }
    EXPECT_EQ(count_of(slurp(t.dir + "/story.txt"), "first seen"), 0) << t.dump();
}

// tally's two workers are named by their start function and their six
// locks of tally_lock are seen, in the process that runs tally.
void expect_tally_seen(const Traced &t, const std::string &program) {
    auto runners = runners_of(t, program);
    ASSERT_EQ(runners.size(), 1U) << t.dump();
    int pid = runners[0];
    int named = 0, locks = 0;
    for (const auto &e : t.events) {
        if (e.pid != pid || e.tid == pid)
            continue;
        if (e.kind == trace::Kind::name && e.args.value("name", "") == "worker")
            ++named;
        if (e.kind == trace::Kind::lock && e.args.value("mutex", "") == "tally_lock")
            ++locks;
    }
    EXPECT_EQ(named, 2) << t.dump();
    EXPECT_EQ(locks, 6) << t.dump();
}

// How each wrapper starts tally, which writes its environment into envfile.
struct Wrapper {
    std::string name;
    std::function<Command(const std::string &dir, const std::string &envfile)> command;
    std::string needs; // a program that must be installed, or ""
};

std::string tally() {
    return traced::corpus_path("tally");
}

const Wrapper wrappers[] = {
    {"Direct",
     [](const std::string &, const std::string &f) {
         return Command{tally(), {f}};
     },
     ""},
    {"Env",
     [](const std::string &, const std::string &f) {
         return Command{"/usr/bin/env", {tally(), f}};
     },
     ""},
    {"EnvWithUserPreload",
     [](const std::string &, const std::string &f) {
         // The user's own entry stays in the program's LD_PRELOAD.
         return Command{"/usr/bin/env", {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6", tally(), f}};
     },
     ""},
    {"Script",
     [](const std::string &dir, const std::string &f) {
         write_file(dir + "/run.sh", "#!/bin/sh\n\"$@\"\necho done\n", true);
         return Command{dir + "/run.sh", {tally(), f}};
     },
     ""},
    {"MakeRun",
     [](const std::string &dir, const std::string &f) {
         write_file(dir + "/Makefile", "run:\n\t" + tally() + " " + f + "\n");
         return Command{"/usr/bin/make", {"-s", "-C", dir, "run"}};
     },
     ""},
    {"Time",
     [](const std::string &, const std::string &f) {
         return Command{"/usr/bin/time", {tally(), f}};
     },
     "/usr/bin/time"},
};

class Wrapped : public testing::TestWithParam<Wrapper> {};

TEST_P(Wrapped, ProgramsThreadsAndLocksAreSeenAndItsEnvironmentIsItsOwn) {
    const Wrapper &w = GetParam();
    if (!w.needs.empty() && access(w.needs.c_str(), X_OK) != 0)
        GTEST_SKIP() << w.needs << " is not installed here";
    std::string dir = harness::fresh_dir();
    Command traced_cmd = w.command(dir, dir + "/env.traced");
    Traced t = traced::trace_run(traced_cmd.program, traced_cmd.args);
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    EXPECT_EQ(t.run.exit_code(), 0) << t.dump();
    expect_tally_seen(t, "tally");
    expect_every_lane_placed(t);
    // An ordinary dynamically linked program has the library: nothing to say.
    EXPECT_EQ(count_of(slurp(t.dir + "/story.txt"), "not seen"), 0) << t.dump();
    EXPECT_EQ(count_of(t.run.err, "not seen"), 0) << t.dump();

    Command bare_cmd = w.command(dir, dir + "/env.bare");
    harness::Run bare = bare_run(bare_cmd);
    ASSERT_EQ(bare.exit_code(), 0) << bare.transcript();
    std::string env_bare = environment_in(dir + "/env.bare");
    ASSERT_FALSE(env_bare.empty());
    EXPECT_EQ(environment_in(dir + "/env.traced"), env_bare) << t.dump();
    if (w.name == "EnvWithUserPreload") {
        EXPECT_NE(env_bare.find("\nLD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6\n"),
                  std::string::npos)
            << env_bare;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Wrapped, testing::ValuesIn(wrappers),
                         [](const auto &info) { return info.param.name; });

// A statically linked program with a thread and a mutex: the story, the
// page and tracetree's standard error each say once that they are not seen.
struct Unreached {
    std::string name;
    Command command;
};

class Unseen : public testing::TestWithParam<Unreached> {};

TEST_P(Unseen, StaticProgramIsSaidOnceNotToBeSeen) {
    const Unreached &u = GetParam();
    std::string dir = harness::fresh_dir();
    Command traced_cmd = u.command;
    traced_cmd.args.push_back(dir + "/env.traced");
    Traced t = traced::trace_run(traced_cmd.program, traced_cmd.args, traced::setup([&](auto &s) {
                                     s.tracetree_options = {"-H", dir + "/page.html"};
                                 }));
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    auto runners = runners_of(t, "tally-static");
    ASSERT_EQ(runners.size(), 1U) << t.dump();
    const std::string said = "its threads and locks are not seen: it is statically linked";
    std::string story = slurp(t.dir + "/story.txt");
    EXPECT_EQ(count_of(story, said), 1) << story << t.dump();
    EXPECT_EQ(count_of(story, "tally-static " + std::to_string(runners[0]) + " " + said), 1)
        << story;
    EXPECT_EQ(count_of(story, "not seen"), 1) << story;
    EXPECT_EQ(count_of(t.run.err, "tracetree: the threads and locks of tally-static (pid " +
                                      std::to_string(runners[0]) +
                                      ") are not seen: it is statically linked"),
              1)
        << t.dump();
    EXPECT_EQ(count_of(slurp(dir + "/page.html"), said), 1) << t.dump();
    // Its threads are drawn all the same: the kernel tells of them.
    EXPECT_EQ(t.made(runners[0], "thread").size(), 2U) << t.dump();
    // No library in its environment either, which nothing would take out.
    Command bare_cmd = u.command;
    bare_cmd.args.push_back(dir + "/env.bare");
    harness::Run bare = bare_run(bare_cmd);
    ASSERT_EQ(bare.exit_code(), 0) << bare.transcript();
    EXPECT_EQ(environment_in(dir + "/env.traced"), environment_in(dir + "/env.bare")) << t.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, Unseen,
    testing::Values(Unreached{"Direct", {traced::corpus_path("tally-static"), {}}},
                    Unreached{"Env", {"/usr/bin/env", {traced::corpus_path("tally-static")}}}),
    [](const auto &info) { return info.param.name; });

// make's recipes are its own processes: four shells under make, each with
// its sleep, none of them folded into a command of make's.
TEST(Programs, MakeRecipesAreProcessesNotCommands) {
    std::string dir = harness::fresh_dir();
    write_file(dir + "/Makefile", "all: one two three four\n"
                                  "one two three four:\n"
                                  "\tsleep 0.2; echo $@ > $@\n");
    Traced t = traced::trace_run("/usr/bin/make", {"-s", "-j4", "-C", dir});
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    EXPECT_EQ(t.run.exit_code(), 0) << t.dump();
    EXPECT_TRUE(t.of("command").empty()) << t.dump();
    expect_every_lane_placed(t);
    int make = t.root();
    std::set<int> made;
    for (const char *how : {"fork", "vfork"})
        for (int c : t.made(make, how))
            made.insert(c);
    int shells = 0;
    for (const auto &e : t.of("exec")) {
        if (e.args.value("name", "") != "sh")
            continue;
        EXPECT_EQ(made.count(e.pid), 1U) << "shell " << e.pid << " not made by make" << t.dump();
        ++shells;
        int sleeps = 0;
        for (const char *how : {"fork", "vfork"})
            for (int c : t.made(e.pid, how))
                for (const auto &x : t.of("exec", c))
                    sleeps += x.args.value("name", "") == "sleep";
        EXPECT_EQ(sleeps, 1) << "shell " << e.pid << t.dump();
    }
    EXPECT_EQ(shells, 4) << t.dump();
}

// The program's own system() and popen() stay folded, also when a wrapper
// started it: one mark each, with the shell's output, and no shell's lane.
class OwnCommands : public testing::TestWithParam<Command> {};

TEST_P(OwnCommands, AreFoldedIntoMarksOfTheCaller) {
    Traced t = traced::trace_run(GetParam().program, GetParam().args);
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    EXPECT_EQ(t.run.exit_code(), 0) << t.dump();
    auto runners = runners_of(t, "commands");
    ASSERT_EQ(runners.size(), 1U) << t.dump();
    auto commands = t.of("command", runners[0]);
    ASSERT_EQ(commands.size(), 2U) << t.dump();
    EXPECT_EQ(commands[0].args.value("command", ""), "echo from system") << t.dump();
    EXPECT_EQ(commands[1].args.value("command", ""), "echo from popen") << t.dump();
    for (const auto &c : commands) {
        EXPECT_EQ(c.args.value("label", ""), "banner") << t.dump();
        EXPECT_EQ(c.args["status"].value("status", -1), 0) << t.dump();
    }
    for (const auto &e : t.of("exec"))
        EXPECT_NE(e.args.value("name", ""), "sh") << t.dump();
    expect_every_lane_placed(t);
    // The banner's line is the caller's, through the fold.
    bool banner = false;
    for (const auto &e : t.of("write", runners[0]))
        banner |= e.args.value("via", "") == "banner" &&
                  trace::bytes_of(e.args.value("data", "")) == "from system\n";
    EXPECT_TRUE(banner) << t.dump();
}

INSTANTIATE_TEST_SUITE_P(Programs, OwnCommands,
                         testing::Values(Command{traced::corpus_path("commands"), {}},
                                         Command{"/usr/bin/env",
                                                 {traced::corpus_path("commands")}}),
                         [](const auto &info) { return info.index == 0 ? "Direct" : "Env"; });

// A program that a shell starts reads a pipe on descriptor 3: its read is
// seen, as the traced program's own would be.
TEST(Programs, ExecdProgramsReadOfDescriptorThreeIsSeen) {
    std::string fd3 = traced::corpus_path("fd3");
    Traced t = traced::trace_run("/bin/sh", {"-c", "echo hello | " + fd3 + " 3<&0 </dev/null"});
    ASSERT_TRUE(t.events_read) << t.run.transcript();
    auto runners = runners_of(t, "fd3");
    ASSERT_EQ(runners.size(), 1U) << t.dump();
    std::string got;
    for (const auto &e : t.of("read", runners[0]))
        if (e.args.value("fd", -1) == 3) {
            EXPECT_EQ(e.args["target"].value("kind", ""), "pipe") << t.dump();
            got += trace::bytes_of(e.args.value("data", ""));
        }
    EXPECT_EQ(got, "hello\n") << t.dump();
}

} // namespace
