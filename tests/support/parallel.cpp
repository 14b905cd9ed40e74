/*
 * Spreads n numbered runs over forked worker processes and gathers one Outcome per index. The
 * parent queues the indices in a pipe that all workers share, so a worker that finishes early
 * simply draws the next one. Results come back through one file per worker, which the parent
 * parses once that worker has ended. An index with no readable result gets a failure text instead
 * of being dropped.
 */
#include "parallel.h"

#include "harness.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace harness {
namespace {

// One outcome in a worker's file: a header line "index counts failure-bytes
// row-bytes", the counts, then both texts as raw bytes.
void write_outcome(std::ofstream &out, int i, const Outcome &o) {
    // The byte lengths let both texts contain newlines. Index 7 with counts 3 and 5, failure "bad"
    // and an empty row becomes "7 2 3 0", then "3 5 ", then "bad"; the next header follows
    // directly.
    out << i << ' ' << o.counts.size() << ' ' << o.failure.size() << ' ' << o.row.size() << '\n';
    for (long c : o.counts)
        out << c << ' ';
    out << '\n' << o.failure << o.row;
    // Flushed per outcome, so that a worker dying in a later body still leaves its finished
    // outcomes readable.
    out.flush();
}

bool read_outcome(std::ifstream &in, int &i, Outcome &o) {
    std::string header, counts;
    if (!std::getline(in, header) || !std::getline(in, counts))
        return false;
    size_t n = 0, failure = 0, row = 0;
    if (!(std::istringstream(header) >> i >> n >> failure >> row))
        return false;
    std::istringstream values(counts);
    o.counts.resize(n);
    for (auto &c : o.counts)
        values >> c;
    o.failure.resize(failure);
    o.row.resize(row);
    in.read(o.failure.data(), static_cast<std::streamsize>(failure));
    in.read(o.row.data(), static_cast<std::streamsize>(row));
    // False for a record cut short, which ends the parent's reading of that file.
    return static_cast<bool>(in) && static_cast<bool>(values);
}

[[noreturn]] void worker(int next, const std::string &file,
                         const std::function<Outcome(int)> &body) {
    // The fork copied the parent's list of directories, including the one holding the result
    // files; without this call the removal below would cover them too.
    disown_fresh_dirs();
    std::ofstream out(file, std::ios::binary);
    int i;
    // Each index is one 4-byte write into the pipe, so each read takes one.
    while (::read(next, &i, sizeof i) == static_cast<ssize_t>(sizeof i))
        write_outcome(out, i, body(i));
    out.close();
    remove_fresh_dirs();
    // Not exit(): the test process's exit handlers and GoogleTest's own
    // belong to the parent.
    _exit(0);
}

} // namespace

int test_slots(int fallback) {
    int slots = fallback;
    if (const char *s = std::getenv("SUITE_TEST_SLOTS"); s && std::atoi(s) > 0)
        slots = std::atoi(s);
    cpu_set_t set;
    // At most eight slots per CPU this process may run on: with two CPUs, 40 becomes 16.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && slots > 8 * CPU_COUNT(&set))
        slots = 8 * CPU_COUNT(&set);
    return slots < 1 ? 1 : slots;
}

std::vector<Outcome> in_parallel(int n, int jobs, const std::function<Outcome(int)> &body) {
    std::vector<Outcome> outcomes(static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0)
        return outcomes;
    if (jobs > n)
        jobs = n;
    if (jobs < 1)
        jobs = 1;
    int next[2];
    if (pipe(next) != 0) {
        for (auto &o : outcomes)
            o.failure = "no pipe for the workers";
        return outcomes;
    }
    // The pipe holds every index before any worker starts (64 KiB: 16384).
    for (int i = 0; i < n; ++i)
        if (::write(next[1], &i, sizeof i) != static_cast<ssize_t>(sizeof i))
            outcomes[static_cast<size_t>(i)].failure = "index not handed to a worker";
    ::close(next[1]);

    const std::string dir = fresh_dir();
    std::vector<std::pair<pid_t, std::string>> workers;
    // Whatever the parent still holds in its buffers must not come out twice.
    std::fflush(nullptr);
    for (int k = 0; k < jobs; ++k) {
        std::string file = dir + "/worker" + std::to_string(k);
        pid_t pid = fork();
        if (pid == 0)
            worker(next[0], file, body);
        // A failed fork only means fewer workers, as the others drain the shared pipe.
        if (pid > 0)
            workers.push_back({pid, file});
    }
    ::close(next[0]);

    std::vector<bool> reported(outcomes.size(), false);
    std::string deaths;
    for (const auto &[pid, file] : workers) {
        int st = 0;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0))
            deaths +=
                " worker " + std::to_string(pid) + " ended with status " + std::to_string(st) + ";";
        std::ifstream in(file, std::ios::binary);
        int i;
        Outcome o;
        while (read_outcome(in, i, o)) {
            if (i >= 0 && i < n) {
                outcomes[static_cast<size_t>(i)] = o;
                reported[static_cast<size_t>(i)] = true;
            }
            o = Outcome{};
        }
    }
    // A failure already set when the index was queued is kept. The parent can't tell which worker
    // took a missing index, so the text lists every abnormal end, with raw wait statuses: 9 for
    // SIGKILL, 256 for exit code 1.
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (!reported[i] && outcomes[i].failure.empty())
            outcomes[i].failure = "run " + std::to_string(i) + " never reported:" +
                                  (deaths.empty() ? std::string(" no worker took it") : deaths);
    return outcomes;
}

} // namespace harness
