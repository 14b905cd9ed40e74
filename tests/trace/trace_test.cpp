// tracetree's record of a run (its raw event list, -e) must be what the
// program's behaviour implies, judged as properties of the events: bytes
// through a pipe, the target of a signal and its death, waits that find no
// child, who holds which mutex when, who adopted and collected whom. And the
// command must behave as a well-made one: usage, paths checked before
// anything runs, the shell's message for a program that cannot start, its
// outputs written also when it is interrupted, the program's own status.
#include "checks.h"
#include "harness.h"
#include "model/event.h"
#include "traced.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using trace::Event;
using traced::RunSetup;
using traced::setup;
using traced::slurp;
using traced::trace_run;
using traced::Traced;

harness::Run bare_run(const std::string &program, const std::vector<std::string> &args,
                      harness::In in = harness::In::terminal, const std::string &input = "") {
    harness::Options o;
    o.program = program;
    o.args = args;
    o.cwd = harness::program_path("");
    o.in = in;
    o.input = input;
    return harness::start(o);
}

// The lines of output that are not listing rows, with every number
// blanked: the shape of a run's output, which pids do not change. (Listing
// rows are left out: "ps -e | grep" shows the processes of other runs on the
// machine too.)
std::vector<std::string> shape(const harness::Run &run) {
    std::vector<std::string> out;
    for (const auto &l : run.text_lines()) {
        std::string s;
        for (char c : l.text)
            if (!(c >= '0' && c <= '9'))
                s += c;
            else if (s.empty() || s.back() != '#')
                s += '#';
        out.push_back(s);
    }
    return out;
}

// The bytes read from each pipe are the bytes written into it, in order.
::testing::AssertionResult PipesCarryWhatWasWritten(const Traced &t) {
    std::map<int, std::string> written, read;
    for (const auto &e : t.events) {
        if (e.kind != trace::Kind::write && e.kind != trace::Kind::read)
            continue;
        const auto &target = e.args["target"];
        if (target.value("kind", "") != "pipe")
            continue;
        int id = target.value("pipe", 0);
        (e.kind == trace::Kind::write ? written : read)[id] +=
            trace::bytes_of(e.args.value("data", ""));
    }
    if (written.empty())
        return ::testing::AssertionFailure() << "no pipe write recorded" << t.dump();
    for (const auto &[id, bytes] : read)
        if (written[id] != bytes)
            return ::testing::AssertionFailure()
                   << "pipe " << id << ": read " << trace::hex_of(bytes) << ", written "
                   << trace::hex_of(written[id]) << t.dump();
    return ::testing::AssertionSuccess();
}

// Every signal sent and delivered reaches the process that then dies of it.
::testing::AssertionResult SignalsEndTheirTargets(const Traced &t, size_t expected) {
    auto kills = t.of("kill");
    if (kills.size() != expected)
        return ::testing::AssertionFailure() << kills.size() << " kills" << t.dump();
    for (const auto &k : kills) {
        int target = k.args.value("target", 0);
        std::string sig = k.args.value("signal", "");
        const Event *end = t.exit_of(target);
        if (!end || end->args.value("signal", "") != sig || end->t < k.t)
            return ::testing::AssertionFailure()
                   << "the target " << target << " of " << sig << " did not die of it" << t.dump();
        bool delivered = false;
        for (const auto &s : t.of("signal", target))
            delivered |= s.args.value("signal", "") == sig &&
                         s.args.value("effect", "") == "ended" && s.args.value("from", 0) == k.pid;
        if (!delivered)
            return ::testing::AssertionFailure() << "no deadly delivery of " << sig << t.dump();
    }
    return ::testing::AssertionSuccess();
}

// No adoption or collection by a process that does not exist (0), and each
// process collected once at most.
::testing::AssertionResult NoFalseAdoptionOrCollection(const Traced &t) {
    std::map<int, int> collected;
    for (const auto &e : t.events) {
        if (e.kind == trace::Kind::adopt && e.args.value("parent", 0) <= 0)
            return ::testing::AssertionFailure() << e.pid << " adopted by 0" << t.dump();
        if (e.kind == trace::Kind::collect) {
            if (e.args.value("by", 0) <= 0)
                return ::testing::AssertionFailure() << e.pid << " collected by 0" << t.dump();
            if (++collected[e.pid] > 1)
                return ::testing::AssertionFailure() << e.pid << " collected twice" << t.dump();
        }
    }
    return ::testing::AssertionSuccess();
}

// Mutex events of a run, per mutex in time order: no two threads hold one
// at once. Returns what each thread held when, for further checks.
::testing::AssertionResult MutualExclusion(const Traced &t) {
    std::map<std::string, int> holder;
    for (const auto &e : t.events) {
        std::string m = e.args.value("mutex", "");
        bool took = (e.kind == trace::Kind::lock || e.kind == trace::Kind::trylock) &&
                    e.args["result"] == 0;
        if (took) {
            if (holder.count(m) && holder[m] != 0)
                return ::testing::AssertionFailure() << e.tid << " took " << m << " at " << e.t
                                                     << " held by " << holder[m] << t.dump();
            holder[m] = e.tid;
        } else if (e.kind == trace::Kind::unlock) {
            if (holder[m] != e.tid)
                return ::testing::AssertionFailure()
                       << e.tid << " released " << m << " it did not hold" << t.dump();
            holder[m] = 0;
        }
    }
    if (holder.size() != 2)
        return ::testing::AssertionFailure() << "mutexes seen: " << holder.size() << t.dump();
    return ::testing::AssertionSuccess();
}

// The threads of a lock pair run, named by their start functions, two
// workers cancelled at the end and joined as such.
void ExpectLockPairThreads(const Traced &t) {
    std::map<std::string, int> named;
    for (const auto &e : t.of("name"))
        named[e.args.value("name", "")] = e.tid;
    ASSERT_EQ(named.size(), 3u) << t.dump();
    for (const char *n : {"tf1", "tf2", "decr"})
        ASSERT_TRUE(named.count(n)) << n << t.dump();
    auto threads = t.made(t.root(), "thread");
    EXPECT_EQ(std::set<int>(threads.begin(), threads.end()),
              (std::set<int>{named["tf1"], named["tf2"], named["decr"]}))
        << t.dump();
    auto cancels = t.of("cancel");
    ASSERT_EQ(cancels.size(), 2u) << t.dump();
    for (const auto &c : cancels)
        EXPECT_EQ(c.tid, named["decr"]) << t.dump();
    // Every worker that the cancellation found alive ends cancelled, its
    // join says so, and its cleanup handler gave back what it held.
    for (const char *w : {"tf1", "tf2"}) {
        const Event *end = t.exit_of(named[w]);
        ASSERT_NE(end, nullptr) << w << t.dump();
        bool cancelled = end->args.value("cancelled", false);
        bool joined_cancelled = false;
        for (const auto &j : t.of("join"))
            if (j.args.value("target", 0) == named[w])
                joined_cancelled = j.args.value("cancelled", false);
        EXPECT_EQ(cancelled, joined_cancelled) << w << t.dump();
    }
}

// The parent of pid, from /proc (the command name in parentheses may hold
// blanks, so the fields are counted from its last ')'), or 0.
pid_t parent_of(pid_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    char state = 0;
    int ppid = 0;
    return std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 ? ppid : 0;
}

// Whether this test process started pid (through the stand-in shell): the
// same test of the other build may run the same command at the same time.
bool ours(pid_t pid) {
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        pid = parent_of(pid);
        if (pid == getpid())
            return true;
    }
    return false;
}

// The pid of a running tracetree of this test whose command line holds
// text, or 0.
pid_t tracetree_with(const std::string &text) {
    DIR *d = opendir("/proc");
    pid_t found = 0;
    while (dirent *de = d ? readdir(d) : nullptr) {
        pid_t pid = std::atoi(de->d_name);
        if (pid <= 0)
            continue;
        std::string proc = "/proc/" + std::string(de->d_name);
        std::string cmd = slurp(proc + "/cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        if (slurp(proc + "/comm") == "tracetree\n" && cmd.find(text) != std::string::npos &&
            ours(pid))
            found = pid;
    }
    if (d)
        closedir(d);
    return found;
}

// Sends sig to the tracetree whose command line holds text (or to its
// process group) delay seconds from now.
std::thread signal_later(const std::string &text, double delay, int sig, bool group = false) {
    return std::thread([=] {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(delay);
        pid_t pid = 0;
        while (std::chrono::steady_clock::now() < until || pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (pid == 0)
                pid = tracetree_with(text);
            if (std::chrono::steady_clock::now() > until + std::chrono::seconds(10))
                return;
        }
        kill(group ? -getpgid(pid) : pid, sig);
    });
}

TEST(Trace, IndexedWaitsThatFindNoChildAreThere) {
    Traced t = trace_run("forktree-indexed", {"3", "2"});
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    int root = t.root();
    ASSERT_EQ(t.made(root).size(), 1u) << t.dump();
    int middle = t.made(root)[0];
    auto children = t.made(middle);
    ASSERT_EQ(children.size(), 3u) << t.dump();
    // One wait collects the middle process (exit status 1), the 1 + N after
    // it find no child.
    int collected = 0, echild = 0;
    for (const auto &w : t.of("wait", root)) {
        if (w.args.value("result", 0) == middle) {
            ++collected;
            EXPECT_EQ(w.args["status"], (nlohmann::json{{"status", 1}})) << t.dump();
        } else if (w.args.value("errno", "") == "ECHILD") {
            ++echild;
            EXPECT_EQ(w.args.value("result", 0), -1) << t.dump();
        } else {
            ADD_FAILURE() << "unexpected wait " << w.args.dump() << t.dump();
        }
    }
    EXPECT_EQ(collected, 1) << t.dump();
    EXPECT_EQ(echild, 4) << t.dump();
    // The orphans are adopted and collected by the harness, named.
    for (int c : children) {
        auto adopt = t.of("adopt", c), collect = t.of("collect", c);
        ASSERT_EQ(adopt.size(), 1u) << c << t.dump();
        EXPECT_EQ(adopt[0].args.value("parent", 0), t.run.adopter) << t.dump();
        EXPECT_FALSE(adopt[0].args.value("parent_name", "").empty()) << t.dump();
        ASSERT_EQ(collect.size(), 1u) << c << t.dump();
        EXPECT_EQ(collect[0].args.value("by", 0), t.run.adopter) << t.dump();
    }
    // Banners and listings are one command each on the root, never lanes.
    std::map<std::string, int> labels;
    for (const auto &c : t.of("command"))
        ++labels[c.args.value("label", "")];
    EXPECT_EQ(labels, (std::map<std::string, int>{{"banner", 3}, {"listing", 3}})) << t.dump();
    for (const auto &e : t.of("spawn"))
        EXPECT_NE(e.args.value("how", ""), "vfork")
            << "a command's shell became a lane" << t.dump();
    EXPECT_TRUE(NoFalseAdoptionOrCollection(t));
    // What reached the terminal is told, attributed to the commands.
    int banner_writes = 0;
    for (const auto &w : t.of("write", root))
        if (w.args.value("via", "") == "banner")
            ++banner_writes;
    EXPECT_EQ(banner_writes, 3) << t.dump();
}

TEST(Trace, TheProgramsOutputKeepsItsShapeUnderTracing) {
    Traced t = trace_run("forktree-indexed", {"3", "2"});
    harness::Run bare = bare_run("forktree-indexed", {"3", "2"});
    ASSERT_TRUE(harness::RanClean(t.run));
    ASSERT_TRUE(harness::RanClean(bare));
    EXPECT_EQ(shape(t.run), shape(bare)) << t.run.transcript() << bare.transcript();
    EXPECT_EQ(t.run.exit_code(), bare.exit_code());
    // tracetree's own story went to its file, not to the terminal.
    EXPECT_EQ(t.run.err, bare.err);
}

TEST(Trace, DaemonChainIsAdoptedAndCollectedByTheAdopter) {
    Traced t = trace_run("forktree-daemon", {"3", "0"});
    ASSERT_TRUE(harness::RanClean(t.run));
    int member = t.root();
    for (int generation = 0; generation < 3; ++generation) {
        auto next = t.made(member);
        ASSERT_EQ(next.size(), 1u) << "generation " << generation << t.dump();
        const Event *end = t.exit_of(member);
        ASSERT_NE(end, nullptr) << t.dump();
        EXPECT_LT(end->t, 0.5) << t.dump();
        member = next[0];
        auto adopt = t.of("adopt", member);
        ASSERT_EQ(adopt.size(), 1u) << t.dump();
        EXPECT_EQ(adopt[0].args.value("parent", 0), t.run.adopter) << t.dump();
    }
    EXPECT_TRUE(t.made(member).empty()) << t.dump();
    int listings = 0;
    for (const auto &c : t.of("command", member))
        listings += c.args.value("label", "") == "listing";
    EXPECT_EQ(listings, 3) << t.dump();
    const Event *end = t.exit_of(member);
    ASSERT_NE(end, nullptr) << t.dump();
    EXPECT_GT(end->t, 4.9) << t.dump();
    auto collect = t.of("collect", member);
    ASSERT_EQ(collect.size(), 1u) << t.dump();
    EXPECT_EQ(collect[0].args.value("by", 0), t.run.adopter) << t.dump();
    EXPECT_TRUE(NoFalseAdoptionOrCollection(t));
}

TEST(Trace, RelayPipesSignalAndReply) {
    Traced t = trace_run("pidpipe-relay", {});
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    int root = t.root();
    auto pipes = t.of("pipe", root);
    ASSERT_EQ(pipes.size(), 2u) << t.dump();
    EXPECT_TRUE(PipesCarryWhatWasWritten(t));
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 2u) << t.dump();
    int messenger = kids[0], runner = kids[1];
    ASSERT_EQ(t.made(messenger).size(), 1u) << t.dump();
    int victim = t.made(messenger)[0];
    // The runner becomes killer with the request pipe's read end under 0
    // and the reply pipe's write end under 1.
    auto exec = t.of("exec", runner);
    ASSERT_EQ(exec.size(), 1u) << t.dump();
    EXPECT_EQ(exec[0].args["argv"], (nlohmann::json{"./killer"})) << t.dump();
    const auto &fds = exec[0].args["fds"];
    EXPECT_EQ(fds["0"], (nlohmann::json{{"kind", "pipe"}, {"pipe", 1}, {"end", "read"}}))
        << t.dump();
    EXPECT_EQ(fds["1"], (nlohmann::json{{"kind", "pipe"}, {"pipe", 2}, {"end", "write"}}))
        << t.dump();
    // killer reads the victim's id and ends the victim.
    std::string victim_word(reinterpret_cast<const char *>(&victim), sizeof victim);
    bool got_id = false;
    for (const auto &r : t.of("read", runner))
        got_id |= trace::bytes_of(r.args.value("data", "")) == victim_word;
    EXPECT_TRUE(got_id) << t.dump();
    EXPECT_TRUE(SignalsEndTheirTargets(t, 1));
    EXPECT_EQ(t.of("kill")[0].args.value("target", 0), victim) << t.dump();
    auto collect = t.of("collect", victim);
    ASSERT_EQ(collect.size(), 1u) << t.dump();
    EXPECT_EQ(collect[0].args.value("by", 0), messenger) << t.dump();
    // The coordinator's read of the reply, and what it printed of it.
    bool reply = false;
    for (const auto &r : t.of("read", root))
        reply |= r.args["target"].value("pipe", 0) == 2 && r.args.value("result", 0) == 4;
    EXPECT_TRUE(reply) << t.dump();
    EXPECT_TRUE(NoFalseAdoptionOrCollection(t));
}

TEST(Trace, StdinRelayReadsTheGivenBytes) {
    Traced t = trace_run("pidpipe-stdin", {}, setup([](RunSetup &s) {
                             s.in = harness::In::bytes;
                             s.input = "ABCD";
                         }));
    ASSERT_TRUE(harness::RanClean(t.run));
    int root = t.root();
    bool read_input = false;
    for (const auto &r : t.of("read", root))
        if (r.args.value("fd", -1) == 0) {
            read_input = true;
            EXPECT_EQ(trace::bytes_of(r.args.value("data", "")), "ABCD") << t.dump();
            EXPECT_EQ(r.args["target"].value("kind", ""), "file") << t.dump();
        }
    EXPECT_TRUE(read_input) << t.dump();
    EXPECT_TRUE(PipesCarryWhatWasWritten(t));
    EXPECT_TRUE(NoFalseAdoptionOrCollection(t));
}

TEST(Trace, ForkhelloInMilliseconds) {
    Traced t = trace_run("forkhello", {});
    ASSERT_TRUE(harness::RanClean(t.run));
    int root = t.root();
    auto kids = t.made(root);
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    // Both processes' lines are told with their writers.
    std::string said;
    for (int pid : {root, kids[0]})
        for (const auto &w : t.of("write", pid))
            if (w.args.value("fd", 0) == 1)
                said += trace::bytes_of(w.args.value("data", ""));
    std::string out = t.run.out;
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(said.size(), out.size()) << t.dump();
    ASSERT_NE(t.exit_of(kids[0]), nullptr) << t.dump();
    EXPECT_LT(t.of("end").at(0).t, 0.5) << t.dump();
    EXPECT_TRUE(NoFalseAdoptionOrCollection(t));
    // The outputs were made from these events.
    for (const char *f : {"/run.svg", "/story.txt", "/trace.json"})
        EXPECT_FALSE(slurp(t.dir + f).empty()) << f;
}

TEST(Trace, LockPairBackoffBacksOffAfterEveryFailedTry) {
    Traced t = trace_run("lockpair-backoff", {}, setup([](RunSetup &s) { s.deadline = 24; }));
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0));
    EXPECT_TRUE(MutualExclusion(t));
    ExpectLockPairThreads(t);
    // After a failed trylock the thread's next mutex event gives back the
    // mutex it held.
    std::map<int, std::string> first; // what each worker locked last
    std::map<int, bool> must_release;
    for (const auto &e : t.events) {
        std::string m = e.args.value("mutex", "");
        if (e.kind == trace::Kind::lock) {
            EXPECT_FALSE(must_release[e.tid]) << t.dump();
            first[e.tid] = m;
        } else if (e.kind == trace::Kind::trylock) {
            EXPECT_FALSE(must_release[e.tid]) << t.dump();
            must_release[e.tid] = e.args["result"] != 0;
            if (must_release[e.tid]) {
                EXPECT_EQ(e.args["result"], "EBUSY") << t.dump();
            }
        } else if (e.kind == trace::Kind::unlock && must_release[e.tid]) {
            EXPECT_EQ(m, first[e.tid]) << t.dump();
            must_release[e.tid] = false;
        }
    }
    for (const auto &[tid, pending] : must_release)
        EXPECT_FALSE(pending) << tid << t.dump();
    // The monitor printed what the trace saw, line for line.
    int lines = 0;
    for (const auto &w : t.of("write", t.root()))
        lines += w.args.value("fd", 0) == 1 ? 1 : 0;
    EXPECT_EQ(static_cast<size_t>(lines), t.run.out_lines.size()) << t.dump();
}

TEST(Trace, LockPairOrderedTakesM1BeforeM2) {
    Traced t = trace_run("lockpair-ordered", {}, setup([](RunSetup &s) { s.deadline = 24; }));
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(MutualExclusion(t));
    ExpectLockPairThreads(t);
    std::map<int, std::set<std::string>> held;
    int m2_taken = 0;
    for (const auto &e : t.events) {
        std::string m = e.args.value("mutex", "");
        if ((e.kind == trace::Kind::lock || e.kind == trace::Kind::trylock) &&
            e.args["result"] == 0) {
            if (m == "m2") {
                ++m2_taken;
                EXPECT_TRUE(held[e.tid].count("m1")) << e.tid << " took m2 first" << t.dump();
            }
            held[e.tid].insert(m);
        } else if (e.kind == trace::Kind::unlock) {
            held[e.tid].erase(m);
        }
    }
    EXPECT_GT(m2_taken, 0) << t.dump();
}

TEST(Trace, ManyShortProcessesGiveNoFalseAdoptionOrCollection) {
    std::string loop = harness::support_dir() + "/spawnloop";
    Traced waited =
        trace_run(loop, {"200", "wait"}, setup([](RunSetup &s) { s.with_outputs = false; }));
    ASSERT_TRUE(harness::RanClean(waited.run));
    int root = waited.root();
    EXPECT_EQ(waited.made(root).size(), 200u) << waited.dump();
    EXPECT_TRUE(waited.of("adopt").empty()) << waited.dump();
    auto collects = waited.of("collect");
    int by_root = 0;
    for (const auto &c : collects)
        by_root += c.args.value("by", 0) == root;
    EXPECT_EQ(by_root, 200) << waited.dump();
    EXPECT_TRUE(NoFalseAdoptionOrCollection(waited));

    // Zombies left behind: adopted and collected by the harness, or by
    // nobody the trace could see; never by 0.
    Traced left =
        trace_run(loop, {"200", "leave"}, setup([](RunSetup &s) { s.with_outputs = false; }));
    ASSERT_TRUE(harness::RanClean(left.run));
    EXPECT_TRUE(NoFalseAdoptionOrCollection(left));
    for (const auto &a : left.of("adopt"))
        EXPECT_EQ(a.args.value("parent", 0), left.run.adopter) << left.dump();
    for (const auto &c : left.of("collect")) {
        if (c.pid != left.root()) {
            EXPECT_EQ(c.args.value("by", 0), left.run.adopter) << left.dump();
        }
    }
}

TEST(Trace, AsAdopterItCollectsTheOrphans) {
    Traced t = trace_run("forktree-fanout", {"2", "1"},
                         setup([](RunSetup &s) { s.tracetree_options = {"-r"}; }));
    ASSERT_TRUE(harness::RanClean(t.run));
    int middle = t.made(t.root()).at(0);
    auto children = t.made(middle);
    ASSERT_EQ(children.size(), 2u) << t.dump();
    for (int c : children) {
        auto adopt = t.of("adopt", c), collect = t.of("collect", c);
        ASSERT_EQ(adopt.size(), 1u) << t.dump();
        EXPECT_EQ(adopt[0].args.value("parent", 0), t.run.starter) << t.dump();
        EXPECT_EQ(adopt[0].args.value("parent_name", ""), "tracetree") << t.dump();
        ASSERT_EQ(collect.size(), 1u) << t.dump();
        EXPECT_EQ(collect[0].args.value("by", 0), t.run.starter) << t.dump();
        EXPECT_LT(collect[0].t - t.exit_of(c)->t, 0.1) << t.dump();
    }
    EXPECT_TRUE(t.run.collected.empty()) << t.dump();
}

// The command itself.

harness::Run tracetree(std::vector<std::string> args) {
    harness::Options o;
    o.program = "tracetree";
    o.args = std::move(args);
    o.cwd = harness::fresh_dir();
    return harness::start(o);
}

TEST(TraceCommand, HelpAndVersion) {
    auto help = tracetree({"--help"});
    EXPECT_TRUE(harness::ExitedWith(help, 0));
    EXPECT_NE(help.out.find("usage: tracetree"), std::string::npos) << help.transcript();
    EXPECT_TRUE(help.err.empty()) << help.transcript();
    auto version = tracetree({"--version"});
    EXPECT_TRUE(harness::ExitedWith(version, 0));
    EXPECT_EQ(version.out, "tracetree (proc-visible) 0.2.0\r\n") << version.transcript();
}

struct BadUse {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message; // on standard error
};

class TraceCommandFaults : public ::testing::TestWithParam<BadUse> {};

TEST_P(TraceCommandFaults, ReportsAndRunsNothing) {
    const BadUse &b = GetParam();
    auto run = tracetree(b.args);
    ASSERT_TRUE(harness::RanClean(run));
    EXPECT_TRUE(harness::ExitedWith(run, b.status)) << run.transcript();
    EXPECT_NE(run.err.find(b.message), std::string::npos) << run.transcript();
    // Nothing ran: forkhello would have printed.
    EXPECT_TRUE(run.out.empty()) << run.transcript();
    EXPECT_TRUE(run.collected.empty()) << run.transcript();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TraceCommandFaults,
    ::testing::Values(
        BadUse{"NoProgram", {}, 2, "usage: tracetree"},
        BadUse{"UnknownOption", {"-x", "forkhello"}, 2, "usage: tracetree"},
        BadUse{"OptionWithoutFile", {"-o"}, 2, "usage: tracetree"},
        BadUse{"PictureInMissingFolder",
               {"-o", "/nonexistent/run.svg", harness::program_path("forkhello")},
               2,
               "tracetree: cannot write /nonexistent/run.svg: No such file or directory"},
        BadUse{"EventsOntoAFolder",
               {"-e", "/tmp", harness::program_path("forkhello")},
               2,
               "tracetree: cannot write /tmp: Is a directory"},
        BadUse{"NotFound",
               {"-o", "x.svg", "no-such-program-here"},
               127,
               "tracetree: no-such-program-here: not found"},
        BadUse{"NotExecutable",
               {"-o", "x.svg", "/etc/passwd"},
               126,
               "tracetree: /etc/passwd: Permission denied"}),
    [](const auto &info) { return std::string(info.param.name); });

// Outputs sent to the null device are not made; the others must come out
// whole all the same, the model built for them alone.
TEST(TraceCommand, OutputsIntoTheNullDeviceLeaveTheOthersWhole) {
    struct Case {
        std::vector<std::string> args; // before the program; FILE is the one kept
        std::string starts;            // what FILE begins with
    };
    const Case cases[] = {
        {{"-o", "/dev/null", "-s", "/dev/null", "-j", "FILE"}, "{"},
        {{"-o", "FILE", "-s", "/dev/null"}, "<?xml"},
        {{"-o", "/dev/null", "-s", "FILE"}, "0.000 s  "},
        {{"-o", "/dev/null", "-s", "/dev/null", "-e", "FILE"}, "{"},
    };
    for (const auto &c : cases) {
        std::string file = harness::fresh_dir() + "/kept";
        std::vector<std::string> args;
        for (const auto &a : c.args)
            args.push_back(a == "FILE" ? file : a);
        args.push_back(harness::program_path("forkhello"));
        harness::Options o;
        o.program = "tracetree";
        o.args = args;
        o.cwd = harness::fresh_dir();
        // A sanitized build's leak check cannot work under ptrace.
        const char *asan = std::getenv("ASAN_OPTIONS");
        o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
        auto run = harness::start(o);
        EXPECT_TRUE(harness::ExitedWith(run, 0)) << run.transcript();
        std::string kept = slurp(file);
        EXPECT_EQ(kept.rfind(c.starts, 0), 0u) << c.args[1] << " " << c.args[3] << "\n" << kept;
        EXPECT_NE(kept.find("forkhello"), std::string::npos) << kept;
        struct stat st;
        EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
    }
}

// The interposing library leaves the program's environment as it found it:
// out of LD_PRELOAD again as it loads, whatever the user had put there kept
// (in the loader's own reading: entries split at colons and spaces, empty
// ones skipped), so that nothing the program starts by exec loads it.
TEST(TraceCommand, TheProgramSeesTheUsersPreloadListOnly) {
    struct Case {
        const char *preload; // nullptr: not set
        std::string seen;    // what the traced shell finds in LD_PRELOAD
    };
    const Case cases[] = {
        {nullptr, "[unset]"},
        {"libc.so.6", "[libc.so.6]"},
        {" libc.so.6  libm.so.6::", "[libc.so.6:libm.so.6]"},
    };
    for (const auto &c : cases) {
        harness::Options o;
        o.program = "tracetree";
        o.args = {"-o",
                  "/dev/null",
                  "-s",
                  "/dev/null",
                  "/bin/sh",
                  "-c",
                  "printf '[%s]' \"${LD_PRELOAD-unset}\""};
        o.cwd = harness::fresh_dir();
        const char *asan = std::getenv("ASAN_OPTIONS");
        o.env = {{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":detect_leaks=0"}};
        if (c.preload)
            o.env.emplace_back("LD_PRELOAD", c.preload);
        auto run = harness::start(o);
        EXPECT_TRUE(harness::ExitedWith(run, 0)) << run.transcript();
        EXPECT_EQ(run.out, c.seen) << (c.preload ? c.preload : "unset") << run.transcript();
    }
}

TEST(TraceCommand, NoPictureWhenTheProgramCannotStart) {
    std::string dir = harness::fresh_dir();
    auto run = tracetree({"-o", dir + "/x.svg", "-e", dir + "/x.jsonl", "./missing"});
    EXPECT_TRUE(harness::ExitedWith(run, 127)) << run.transcript();
    struct stat st;
    EXPECT_NE(stat((dir + "/x.svg").c_str(), &st), 0);
    EXPECT_NE(stat((dir + "/x.jsonl").c_str(), &st), 0);
}

TEST(TraceCommand, ExitStatusIsTheProgramsOwn) {
    Traced t =
        trace_run("/bin/sh", {"-c", "exit 3"}, setup([](RunSetup &s) { s.with_outputs = false; }));
    EXPECT_TRUE(harness::ExitedWith(t.run, 3)) << t.dump();
    Traced k = trace_run("/bin/sh", {"-c", "kill -TERM $$"},
                         setup([](RunSetup &s) { s.with_outputs = false; }));
    EXPECT_TRUE(harness::ExitedWith(k.run, 128 + SIGTERM)) << k.dump();
    ASSERT_TRUE(k.events_read);
    EXPECT_EQ(k.of("end").at(0).args.value("status", 0), 128 + SIGTERM) << k.dump();
}

TEST(TraceCommand, InterruptedItStillWritesWhatItSaw) {
    // Ctrl-C on the terminal reaches tracetree and the program alike.
    Traced c = trace_run("forktree-fanout", {"3", "2"}, setup([](RunSetup &s) {
                             s.typed = {{1.5, "\x03"}};
                         }));
    ASSERT_TRUE(harness::RanClean(c.run));
    EXPECT_TRUE(harness::ExitedWith(c.run, 128 + SIGINT)) << c.dump();
    ASSERT_TRUE(c.events_read) << c.dump();
    EXPECT_EQ(c.of("end").at(0).args.value("status", 0), 128 + SIGINT) << c.dump();
    EXPECT_FALSE(c.of("command").empty()) << c.dump(); // the 1 s banner was seen
    for (const char *f : {"/run.svg", "/story.txt", "/trace.json"})
        EXPECT_FALSE(slurp(c.dir + f).empty()) << f;

    // SIGTERM to tracetree alone goes on to the program.
    Traced t;
    {
        RunSetup s;
        s.with_outputs = false;
        // trace_run makes its own folder; find tracetree by the program's
        // unusual argument instead.
        std::thread sender = signal_later("forktree-zombie 4 4", 1.5, SIGTERM);
        t = trace_run("forktree-zombie", {"4", "4"}, s);
        sender.join();
    }
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 128 + SIGTERM)) << t.dump();
    ASSERT_TRUE(t.events_read) << t.dump();
    const Event *end = t.exit_of(t.root());
    ASSERT_NE(end, nullptr) << t.dump();
    EXPECT_EQ(end->args.value("signal", ""), "SIGTERM") << t.dump();
    EXPECT_LT(end->t, 3) << t.dump();
}

TEST(TraceCommand, CtrlZStopsTheProgramAndContinueResumesIt) {
    // The stand-in shell has no fg: the test continues the job itself, as
    // fg would, with SIGCONT to the job's process group.
    RunSetup s;
    s.typed = {{1.2, "\x1a"}};
    s.with_outputs = false;
    std::thread fg = signal_later("forktree-zombie 2 2", 3.2, SIGCONT, true);
    Traced t = trace_run("forktree-zombie", {"2", "2"}, s);
    fg.join();
    ASSERT_TRUE(harness::RanClean(t.run));
    EXPECT_TRUE(harness::ExitedWith(t.run, 0)) << t.dump();
    // The program was stopped, then continued; tracetree itself stopped as
    // a job does, so that a shell gets its prompt back, and went on.
    std::set<std::string> seen;
    for (const auto &e : t.of("signal", t.root()))
        seen.insert(e.args.value("signal", "") + " " + e.args.value("effect", ""));
    EXPECT_TRUE(seen.count("SIGTSTP stopped")) << t.dump();
    EXPECT_TRUE(seen.count("SIGCONT continued")) << t.dump();
    bool tracetree_stopped = false;
    for (const auto &snap : t.run.seen_of(t.run.starter))
        tracetree_stopped |= snap.state == 'T' && snap.t > 1.2 && snap.t < 3.2;
    EXPECT_TRUE(tracetree_stopped) << t.dump();
    int banners = 0;
    for (const auto &l : t.run.out_lines)
        banners += l.text.find("passed") != std::string::npos;
    EXPECT_EQ(banners, 3) << t.dump();
}

// The raw list is written as the run goes, not at its end: a tracetree
// killed outright (no chance to write anything more) leaves on disk, in
// time order, what had happened until shortly before. Here the program
// has said its line and sleeps when tracetree is killed.
TEST(RawList, IsOnDiskAsTheRunGoes) {
    std::string dir = harness::fresh_dir();
    std::string list = dir + "/events.jsonl";
    std::string tracetree = harness::program_path("tracetree");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        FILE *null = std::fopen("/dev/null", "w");
        if (null) {
            dup2(fileno(null), 1);
            dup2(fileno(null), 2);
        }
        execl(tracetree.c_str(), "tracetree", "-e", list.c_str(), "-o", "/dev/null", "-s",
              "/dev/null", "/bin/sh", "-c", "echo begun; exec sleep 30", nullptr);
        _exit(127);
    }
    auto has_sleep = [&]() {
        std::string text = slurp(list);
        return text.find(R"("name":"sleep")") != std::string::npos;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has_sleep() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::ifstream in(list);
    trace::Events events;
    ASSERT_NO_THROW(events = trace::read_events(in)) << slurp(list);
    ASSERT_FALSE(events.empty());
    // The program runs on untraced: it is ended here.
    if (events[0].kind == trace::Kind::start)
        kill(events[0].pid, SIGKILL);
    EXPECT_TRUE(has_sleep()) << slurp(list);
    EXPECT_EQ(events[0].kind, trace::Kind::start);
    bool said = false;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(events[i - 1].t, events[i].t) << "line " << i + 1;
        }
        said |= events[i].kind == trace::Kind::write &&
                trace::bytes_of(events[i].args.value("data", "")) == "begun\n";
        EXPECT_NE(events[i].kind, trace::Kind::end); // the run never ended for tracetree
    }
    EXPECT_TRUE(said) << slurp(list);
}

} // namespace
