#include "reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>

namespace lockpair {

// ---------------------------------------------------------------------------
// Which address is m1: the record names mutexes by address only. The
// program's symbol table gives the link-time addresses of both; in a
// position-independent program the load offset is the same for both, so
// their difference tells the two apart.

namespace {

MutexNames read_mutex_names(const std::string &program) {
    MutexNames names;
    std::string command = "nm -P '" + harness::program_path(program) + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return names;
    char buf[512];
    long m1 = -1, m2 = -1;
    while (std::fgets(buf, sizeof buf, p)) {
        char sym[256], type[8];
        unsigned long value = 0;
        if (std::sscanf(buf, "%255s %7s %lx", sym, type, &value) != 3)
            continue;
        if (std::string(sym) == "m1")
            m1 = static_cast<long>(value);
        if (std::string(sym) == "m2")
            m2 = static_cast<long>(value);
    }
    pclose(p);
    if (m1 >= 0 && m2 >= 0) {
        names.m1_minus_m2 = m1 - m2;
        names.known = true;
    }
    return names;
}

} // namespace

// A stress case reads a few hundred runs of one program: nm on it once is
// enough, where once a run had been three quarters of the case's CPU.
MutexNames mutex_names(const std::string &program) {
    static std::mutex guard;
    static std::map<std::string, MutexNames> known;
    const std::lock_guard<std::mutex> hold(guard);
    auto at = known.find(program);
    if (at == known.end())
        at = known.emplace(program, read_mutex_names(program)).first;
    return at->second;
}

unsigned long mutex_of(const Call &c) {
    auto at = c.args.find("mutex=");
    return at == std::string::npos ? 0 : std::strtoul(c.args.c_str() + at + 6, nullptr, 16);
}

int seconds_of(const Call &c) {
    auto at = c.args.find("seconds=");
    return at == std::string::npos ? -1 : std::atoi(c.args.c_str() + at + 8);
}

std::string describe(const Call &c) {
    std::ostringstream o;
    o << c.t << " s " << c.name << " -> " << c.result << " " << c.args;
    return o.str();
}

namespace {

bool is_worker_call(const Call &c) {
    return c.name == "sleep" || c.name == "pthread_mutex_lock" ||
           c.name == "pthread_mutex_trylock" || c.name == "pthread_mutex_unlock";
}

class Reader {
  public:
    Reader(const Run &run, const Program &p, double scale) : run_(run), p_(p), scale_(scale) {}

    Reading read() {
        std::map<pid_t, std::vector<const Call *>> by_thread;
        for (const auto &c : run_.calls)
            if (is_worker_call(c))
                by_thread[c.tid].push_back(&c);
        // The workers are the threads that touch a mutex; main and decr only sleep.
        std::vector<std::vector<const Call *>> seqs;
        for (auto &[tid, seq] : by_thread) {
            bool touches = std::any_of(seq.begin(), seq.end(),
                                       [](const Call *c) { return c->name != "sleep"; });
            if (!touches)
                continue;
            if (tid == run_.starter)
                return fail("the main thread locked a mutex");
            Worker w;
            w.tid = tid;
            r_.workers.push_back(w);
            seqs.push_back(seq);
        }
        if (r_.workers.size() > 2)
            return fail("more than two threads locked mutexes");
        name_mutexes(seqs);
        if (!r_.error.empty())
            return r_;
        for (size_t i = 0; i < seqs.size(); ++i) {
            bool ok = p_.protocol == Protocol::backoff ? backoff(seqs[i], r_.workers[i])
                                                       : ordered(seqs[i], r_.workers[i]);
            if (!ok)
                return r_;
        }
        if (p_.protocol == Protocol::backoff && r_.workers.size() == 2 &&
            r_.workers[0].first != 0 && r_.workers[1].first != 0 &&
            r_.workers[0].first == r_.workers[1].first)
            return fail("both back-off workers lock the same mutex first");
        overlap();
        return r_;
    }

  private:
    const Run &run_;
    const Program &p_;
    double scale_;
    Reading r_;
    unsigned long m1_ = 0, m2_ = 0;

    Reading fail(const std::string &why) {
        if (r_.error.empty())
            r_.error = why;
        return r_;
    }
    bool fail_at(const Worker &w, const std::vector<const Call *> &v, size_t i,
                 const std::string &why) {
        std::ostringstream o;
        o << "worker " << w.k << " (tid " << w.tid << "), call " << i << " of " << v.size() << ": "
          << why;
        if (i < v.size())
            o << "; got " << describe(*v[i]);
        fail(o.str());
        return false;
    }

    // m1 and m2 from the symbol table; tf1 is the worker whose first lock
    // is m1 in the back-off programs.
    void name_mutexes(const std::vector<std::vector<const Call *>> &seqs) {
        std::vector<unsigned long> seen;
        for (const auto &seq : seqs)
            for (const Call *c : seq)
                if (c->name != "sleep" &&
                    std::find(seen.begin(), seen.end(), mutex_of(*c)) == seen.end())
                    seen.push_back(mutex_of(*c));
        if (seen.size() > 2) {
            fail("more than two mutexes were used");
            return;
        }
        if (seen.empty())
            return;
        MutexNames names = mutex_names(p_.name);
        if (!names.known) {
            fail("no m1 and m2 in the symbol table of " + std::string(p_.name));
            return;
        }
        if (seen.size() == 1) {
            // Only one mutex touched (a single worker that always backed off
            // cannot happen, but a run cut short can): name it by the other's absence.
            m1_ = seen[0];
            return;
        }
        long d = static_cast<long>(seen[0] - seen[1]);
        if (d == names.m1_minus_m2) {
            m1_ = seen[0];
            m2_ = seen[1];
        } else if (d == -names.m1_minus_m2) {
            m1_ = seen[1];
            m2_ = seen[0];
        } else {
            fail("the two mutexes used are not m1 and m2");
        }
    }

    // The mutex that worker w gives back first after its critical section.
    unsigned long first_given_back(const Worker &w) const {
        if (p_.protocol == Protocol::backoff && p_.swapped)
            return w.first; // each worker gives back its own first lock first
        return m1_;
    }

    // Expects the random sleep of a pass at v[i].
    bool random_sleep(const std::vector<const Call *> &v, size_t &i, Worker &w) {
        if (v[i]->name != "sleep" || seconds_of(*v[i]) < 1 || seconds_of(*v[i]) > 3)
            return fail_at(w, v, i, "expected the random sleep of 1 to 3 seconds");
        w.passes.push_back(*v[i]);
        w.ends_with_pass = ++i == v.size();
        return true;
    }

    // The one-second steps of a critical section, entered at `enter`; then
    // both mutexes given back, in the program's order or, as the worker's
    // very last calls, in the reverse order of taking (its cleanup handlers
    // after a cancellation).
    bool section(const std::vector<const Call *> &v, size_t &i, Worker &w, double enter,
                 double earliest) {
        if (enter < earliest * scale_)
            return fail_at(w, v, i, "a critical section began too early");
        size_t first_step = i;
        int steps = 0;
        while (i < v.size() && v[i]->name == "sleep") {
            if (seconds_of(*v[i]) != 1)
                return fail_at(w, v, i, "a step of the critical section is not one second");
            ++steps;
            ++i;
        }
        if (steps > 3)
            return fail_at(w, v, i, "more than three steps in a critical section");
        if (i + 2 > v.size())
            return fail_at(w, v, i, "the worker ended holding both mutexes");
        const Call &u1 = *v[i], &u2 = *v[i + 1];
        if (u1.name != "pthread_mutex_unlock" || u2.name != "pthread_mutex_unlock")
            return fail_at(w, v, i, "expected both mutexes given back after the section");
        unsigned long a = mutex_of(u1), b = mutex_of(u2);
        if (!((a == w.first && b == w.second) || (a == w.second && b == w.first)))
            return fail_at(w, v, i, "the mutexes given back are not the two it took");
        bool last = i + 2 == v.size();
        bool in_order = a == first_given_back(w);
        bool by_cleanup = last && a == w.second;
        if (!in_order && !by_cleanup)
            return fail_at(w, v, i, "wrong release order");
        if (steps == 0 && !(last && p_.traced && w.k == 1))
            return fail_at(w, v, i, "a critical section without a step");
        if (steps == 0)
            ++r_.ended_in_print; // the print is its only cancellation point there
        if (last &&
            (!in_order || steps == 0 || v[i - 1]->name != "sleep" || u1.t - v[i - 1]->t < scale_))
            ++r_.cut_short;
        if (steps > 0)
            r_.sections.push_back({w.tid, v[first_step]->t, u1.t});
        i += 2;
        return true;
    }

    bool backoff(const std::vector<const Call *> &v, Worker &w) {
        size_t i = 0;
        while (i < v.size()) {
            if (!random_sleep(v, i, w))
                return false;
            if (i == v.size())
                break; // left at the exit test, or cancelled in its sleep
            const Call &lock = *v[i];
            if (lock.name != "pthread_mutex_lock" || lock.result != 0)
                return fail_at(w, v, i, "expected a blocking lock of the first mutex");
            if (w.first == 0) {
                w.first = mutex_of(lock);
                w.k = w.first == m1_ ? 1 : 2;
            } else if (mutex_of(lock) != w.first) {
                return fail_at(w, v, i, "the first lock is not the same mutex in every pass");
            }
            if (++i == v.size())
                return fail_at(w, v, i, "the worker ended holding its first lock");
            const Call &try2 = *v[i];
            if (try2.name != "pthread_mutex_trylock" || mutex_of(try2) == w.first)
                return fail_at(w, v, i, "expected a try of the second mutex");
            if (w.second == 0)
                w.second = mutex_of(try2);
            w.tries.push_back(try2.result);
            ++i;
            if (try2.result == EBUSY) {
                // Back off: the first lock goes back, and nothing else; the
                // next call must begin a new pass.
                if (i == v.size() || v[i]->name != "pthread_mutex_unlock" ||
                    mutex_of(*v[i]) != w.first)
                    return fail_at(w, v, i, "a busy try must give back the first lock");
                ++i;
                ++r_.backoffs;
                continue;
            }
            if (try2.result != 0)
                return fail_at(w, v, i - 1, "a try that neither took the mutex nor found it busy");
            if (!section(v, i, w, try2.t, 1))
                return false;
        }
        return true;
    }

    bool ordered(const std::vector<const Call *> &v, Worker &w) {
        w.first = m1_;
        w.second = m2_;
        size_t i = 0;
        while (i < v.size()) {
            if (!random_sleep(v, i, w))
                return false;
            if (i == v.size())
                break;
            if (v[i]->name != "pthread_mutex_lock" || mutex_of(*v[i]) != m1_ || v[i]->result != 0)
                return fail_at(w, v, i, "expected a blocking lock of m1");
            ++i;
            if (i == v.size() || v[i]->name != "sleep" || seconds_of(*v[i]) != 1)
                return fail_at(w, v, i, "expected the one-second pause holding m1");
            ++i;
            if (i + 1 == v.size() && v[i]->name == "pthread_mutex_unlock" &&
                mutex_of(*v[i]) == m1_) {
                ++r_.cut_short; // cancelled in the pause: its handler gave back m1
                ++i;
                break;
            }
            if (i == v.size() || v[i]->name != "pthread_mutex_lock" || mutex_of(*v[i]) != m2_ ||
                v[i]->result != 0)
                return fail_at(w, v, i, "expected a blocking lock of m2 after the pause");
            double enter = v[i]->t;
            ++i;
            if (!section(v, i, w, enter, 2))
                return false;
        }
        return true;
    }

    // The sections of the two workers never overlap: each section's inner
    // interval (first step to first give-back) lies within the time its
    // worker held both mutexes.
    void overlap() {
        auto s = r_.sections;
        std::sort(s.begin(), s.end(),
                  [](const Section &a, const Section &b) { return a.from < b.from; });
        for (size_t i = 1; i < s.size(); ++i)
            if (s[i].from < s[i - 1].to) {
                std::ostringstream o;
                o << "critical sections overlap: tid " << s[i - 1].tid << " from " << s[i - 1].from
                  << " to " << s[i - 1].to << " s, tid " << s[i].tid << " from " << s[i].from
                  << " s";
                fail(o.str());
                return;
            }
    }
};

} // namespace

Reading read_protocol(const Run &run, const Program &p, double scale) {
    return Reader(run, p, scale).read();
}

} // namespace lockpair
