// Thread programs of the corpus under tracetree, each judged by what the
// program really does: the names it gave its threads and mutexes, the
// deadlock it runs into, the lock orders it could deadlock by, the mutex a
// thread leaves held.
#include "traced.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>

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
    // names itself; never libstdc++'s start routine's address.
    EXPECT_EQ(threads, (std::set<std::string>{"lambda in main", "deposit", "teller"}))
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

} // namespace
