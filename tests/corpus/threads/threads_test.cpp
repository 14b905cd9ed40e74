// Thread programs of the corpus under tracetree, each judged by what the
// program really does: the names it gave its threads and mutexes, the
// deadlock it runs into, the lock orders it could deadlock by, the mutex a
// thread leaves held.
#include "model/model.h"
#include "outputs.h"
#include "traced.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using traced::corpus_path;
using traced::RunSetup;
using traced::setup;
using traced::slurp;
using traced::trace_run;
using traced::Traced;

// The last name each thread had, by tid.
std::map<int, std::string> thread_names(const Traced &t) {
    std::map<int, std::string> out;
    for (const auto &e : t.of("name"))
        out[e.tid] = e.args.value("name", "");
    return out;
}

std::set<std::string> mutex_names(const Traced &t) {
    std::set<std::string> out;
    for (const char *kind : {"lock", "unlock", "trylock"})
        for (const auto &e : t.of(kind))
            out.insert(e.args.value("mutex", ""));
    return out;
}

std::string all_of(const std::set<std::string> &s) {
    std::string out;
    for (const auto &x : s)
        out += "[" + x + "] ";
    return out;
}

// As names.cpp lays its accounts out.
struct Account {
    long balance;
    pthread_mutex_t lock;
};

TEST(CorpusThreads, NamesAreTheOnesTheProgramGave) {
    Traced t = trace_run(corpus_path("corpus-names"), {});
    ASSERT_TRUE(t.events_read) << t.dump();
    std::set<std::string> threads;
    for (const auto &[tid, name] : thread_names(t))
        threads.insert(name);
    // std::thread with a lambda, with a function pointer, a thread that
    // names itself, one that main names; never libstdc++'s start routine's
    // address.
    EXPECT_EQ(threads,
              (std::set<std::string>{"lambda in main", "deposit", "teller", "watcher", "Cashier"}))
        << all_of(threads) << "\n"
        << t.dump();
    std::string account =
        "accounts+" + std::to_string(3 * sizeof(Account) + offsetof(Account, lock));
    EXPECT_EQ(mutex_names(t), (std::set<std::string>{"m", account, "mutex 1"}))
        << all_of(mutex_names(t)) << "\n"
        << t.dump();
    std::string story = slurp(t.dir + "/story.txt");
    EXPECT_NE(story.find("teller"), std::string::npos) << story;
    EXPECT_EQ(story.find("0x"), std::string::npos) << story;
}

TEST(CorpusThreads, WithoutSymbolsThreadsAndMutexesAreNamedByOrder) {
    Traced t = trace_run(corpus_path("corpus-stripped"), {});
    ASSERT_TRUE(t.events_read) << t.dump();
    std::set<std::string> threads;
    for (const auto &[tid, name] : thread_names(t))
        threads.insert(name);
    EXPECT_EQ(threads, (std::set<std::string>{"thread 2", "thread 3"})) << all_of(threads) << "\n"
                                                                        << t.dump();
    EXPECT_EQ(mutex_names(t), (std::set<std::string>{"mutex 1"})) << t.dump();
    EXPECT_EQ(slurp(t.dir + "/story.txt").find("0x"), std::string::npos)
        << slurp(t.dir + "/story.txt");
}

TEST(CorpusThreads, AForkedChildNamesTheMutexesItSharesAsItsParentDid) {
    Traced t = trace_run(corpus_path("corpus-forkshared"), {});
    ASSERT_TRUE(t.events_read) << t.dump();
    int parent = t.root();
    std::vector<int> kids = t.made(parent);
    ASSERT_EQ(kids.size(), 1u) << t.dump();
    std::vector<std::string> by_parent, by_child;
    for (const auto &e : t.of("lock"))
        (e.pid == parent ? by_parent : by_child).push_back(e.args.value("mutex", ""));
    EXPECT_EQ(by_parent, (std::vector<std::string>{"mutex 1", "mutex 2"})) << t.dump();
    EXPECT_EQ(by_child, (std::vector<std::string>{"mutex 2"})) << t.dump();
}

// The tid whose thread was named `name`, or 0.
int thread_named(const Traced &t, const std::string &name) {
    for (const auto &[tid, n] : thread_names(t))
        if (n == name)
            return tid;
    return 0;
}

std::string story_of(const Traced &t) {
    return slurp(t.dir + "/story.txt");
}

TEST(CorpusThreads, TheDeadlockIsFoundAsItFormsWithItsCycle) {
    // Ctrl-C a second into a run whose threads deadlocked at once.
    Traced t = trace_run(corpus_path("corpus-deadlock"), {}, setup([](RunSetup &s) {
                             s.typed = {{1.0, "\x03"}};
                         }));
    ASSERT_TRUE(t.events_read) << t.dump();
    int one = thread_named(t, "one"), two = thread_named(t, "two");
    ASSERT_GT(one, 0) << t.dump();
    ASSERT_GT(two, 0) << t.dump();
    // The cycle formed when the later of the two second locks began: each
    // thread then held its first mutex (the barrier saw to that).
    double formed = -1;
    for (const auto &e : t.of("lock"))
        if (e.args.value("unfinished", false))
            formed = std::max(formed, e.args.value("since", -1.0));
    ASSERT_GT(formed, 0) << "both second locks never returned\n" << t.dump();

    trace::Model m = trace::build_model(t.events);
    std::string story = story_of(t);
    ASSERT_EQ(m.deadlocks.size(), 1u) << story;
    const auto &d = m.deadlocks[0];
    EXPECT_NEAR(d.t, formed, 0.005) << story;
    ASSERT_EQ(d.cycle.size(), 2u) << story;
    std::map<int, std::pair<std::string, std::string>> parts; // tid -> (holds, waits for)
    for (const auto &k : d.cycle)
        parts[k.tid] = {k.holds, k.waits_for};
    EXPECT_EQ(parts[one], (std::pair<std::string, std::string>{"a", "b"})) << story;
    EXPECT_EQ(parts[two], (std::pair<std::string, std::string>{"b", "a"})) << story;
    std::string cycle = "one " + std::to_string(one) + " holds a and waits for b; two " +
                        std::to_string(two) + " holds b and waits for a";
    EXPECT_NE(story.find("closes a deadlock, which none of them can leave: " + cycle),
              std::string::npos)
        << story;
    // main's join of one never returned: Ctrl-C ended the process in it.
    int main_tid = t.root();
    std::string join = std::to_string(main_tid) + " joins one " + std::to_string(one);
    std::size_t at = story.find(join);
    ASSERT_NE(at, std::string::npos) << story;
    std::string line = story.substr(at, story.find('\n', at) - at);
    EXPECT_NE(line.find("never returned: ended with the process"), std::string::npos) << story;
    EXPECT_EQ(line.find("ok"), std::string::npos) << story;
    EXPECT_EQ(story.find("lock_wait"), std::string::npos) << story;
    EXPECT_NE(slurp(t.dir + "/trace.json").find(cycle), std::string::npos);
    EXPECT_NE(slurp(t.dir + "/run.svg").find("is caught in a deadlock: " + cycle),
              std::string::npos);
}

TEST(CorpusThreads, OppositeLockOrdersWithoutADeadlockAreAPossibleOne) {
    Traced t = trace_run(corpus_path("corpus-inversion"), {});
    ASSERT_TRUE(t.events_read) << t.dump();
    trace::Model m = trace::build_model(t.events);
    std::string story = story_of(t);
    EXPECT_TRUE(m.deadlocks.empty()) << story;
    ASSERT_EQ(m.inversions.size(), 1u) << story;
    int one = thread_named(t, "one"), two = thread_named(t, "two");
    EXPECT_NE(story.find("Possible deadlock"), std::string::npos) << story;
    // Where each took its second: the program's functions one and two.
    EXPECT_NE(story.find("one " + std::to_string(one) + " locked b while holding a (in one, at"),
              std::string::npos)
        << story;
    EXPECT_NE(story.find("two " + std::to_string(two) + " locked a while holding b (in two, at"),
              std::string::npos)
        << story;
}

TEST(CorpusThreads, AThreadEndingHoldingAMutexAndARobustMutexAreToldInWords) {
    Traced t = trace_run(corpus_path("corpus-holdexit"), {});
    ASSERT_TRUE(t.events_read) << t.dump();
    std::string story = story_of(t);
    int forgetful = thread_named(t, "forgetful");
    ASSERT_GT(forgetful, 0) << t.dump();
    EXPECT_NE(story.find("forgetful " + std::to_string(forgetful) + " ends holding m"),
              std::string::npos)
        << story;
    // The program itself saw EOWNERDEAD; the story says what it means.
    EXPECT_NE(t.run.out.find("robust lock: EOWNERDEAD"), std::string::npos) << t.dump();
    EXPECT_NE(story.find("locks robust, but its last holder ended without unlocking it "
                         "(EOWNERDEAD)"),
              std::string::npos)
        << story;
}

// The suite's lock pair programs never deadlock and cannot: the back-off
// ones take their second mutex by trylock, lockpair-ordered takes both in
// one order. No deadlock, no possible one, in twenty seconds of each.
class LockPairOrders : public ::testing::TestWithParam<const char *> {};

TEST_P(LockPairOrders, NoDeadlockAndNoPossibleOne) {
    Traced t = trace_run(GetParam(), {}, setup([](RunSetup &s) { s.deadline = 40; }));
    ASSERT_TRUE(t.events_read) << t.dump();
    trace::Model m = trace::build_model(t.events);
    std::string story = story_of(t);
    EXPECT_FALSE(t.of("lock").empty()) << t.dump();
    EXPECT_TRUE(m.deadlocks.empty()) << story;
    EXPECT_TRUE(m.inversions.empty()) << story;
    EXPECT_EQ(story.find("deadlock"), std::string::npos) << story;
}

INSTANTIATE_TEST_SUITE_P(Suite, LockPairOrders,
                         ::testing::Values("lockpair-backoff", "lockpair-trace", "lockpair-swap",
                                           "lockpair-ordered"),
                         [](const auto &info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

} // namespace
