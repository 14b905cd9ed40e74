// The interposing library's records of synchronisation objects beyond the
// plain mutex (probe_sync.cpp), turned into events: condition waits and
// signals, semaphores, read-write locks, barriers, spin locks, timed locks,
// failed unlocks and destructions. Each object is named by the program's
// own symbol for it, a named semaphore by its name.
#include "tracer_state.h"

#include <pthread.h>

namespace trace::tracing {

namespace {

const char *call_name(const char *const (&names)[4], uint64_t call) {
    return call < 4 ? names[call] : names[0];
}

constexpr const char *cond_calls[4] = {"pthread_cond_wait", "pthread_cond_wait",
                                       "pthread_cond_timedwait", "pthread_cond_clockwait"};
constexpr const char *sem_calls[4] = {"sem_wait", "sem_trywait", "sem_timedwait", "sem_clockwait"};
constexpr const char *rd_calls[4] = {"pthread_rwlock_rdlock", "pthread_rwlock_tryrdlock",
                                     "pthread_rwlock_timedrdlock", "pthread_rwlock_clockrdlock"};
constexpr const char *wr_calls[4] = {"pthread_rwlock_wrlock", "pthread_rwlock_trywrlock",
                                     "pthread_rwlock_timedwrlock", "pthread_rwlock_clockwrlock"};
constexpr const char *lock_calls[4] = {"pthread_mutex_lock", "pthread_mutex_trylock",
                                       "pthread_mutex_timedlock", "pthread_mutex_clocklock"};

const char *object_name(uint64_t kind) {
    switch (kind) {
    case probe::object_cond:
        return "cond";
    case probe::object_rwlock:
        return "rwlock";
    case probe::object_barrier:
        return "barrier";
    case probe::object_spin:
        return "spin";
    default:
        return "mutex";
    }
}

// 0 | -1 with errno, as semaphore calls answer: 0, or the errno's name.
json sem_result(const probe::Record &r) {
    return r.result == 0 ? json(0) : json(errno_name(r.err));
}

} // namespace

// A named semaphore by its name; any other object by the program's symbol.
std::string Tracer::sync_name(pid_t pid, uint64_t addr, const std::string &key) {
    if (auto it = sem_names_.find({pid, addr}); it != sem_names_.end())
        return it->second;
    // An object without a symbol is named by its kind and the order it was
    // first seen in: "semaphore 2".
    static const std::map<std::string, std::string> words = {
        {"cond", "condition"},  {"sem", "semaphore"},  {"rwlock", "rwlock"},
        {"barrier", "barrier"}, {"spin", "spin lock"}, {"mutex", "mutex"}};
    auto w = words.find(key);
    return symbol(pid, addr, w == words.end() ? "object" : w->second);
}

// The name sem_open was given, read while the call has not returned yet.
// Read no further than the page it starts in first: a read that crosses
// into an unmapped page fails as a whole.
std::string Tracer::c_string_at(pid_t pid, uint64_t addr) {
    const long most = 255;
    long first = std::min<long>(most, 4096 - static_cast<long>(addr % 4096));
    std::string s = data_at(pid, addr, first);
    if (s.find('\0') == std::string::npos && static_cast<long>(s.size()) == first && first < most)
        s += data_at(pid, addr + static_cast<uint64_t>(first), most - first);
    return s.substr(0, s.find('\0'));
}

void Tracer::on_sync_record(Task &t, const probe::Record &r) {
    double t_now = record_time(r.t_ns);
    double since = record_time(r.since_ns);
    auto named = [&](const char *key, uint64_t addr) {
        return json{{key, sync_name(t.pid, addr, key)}, {"addr", addr}};
    };
    auto cond = [&]() {
        json j = {{"cond", sync_name(t.pid, r.a, "cond")},
                  {"cond_addr", r.a},
                  {"mutex", sync_name(t.pid, r.b, "mutex")},
                  {"mutex_addr", r.b},
                  {"call", call_name(cond_calls, r.c)}};
        return j;
    };
    auto rwlock = [&]() {
        json j = named("rwlock", r.a);
        j["mode"] = r.b ? "write" : "read";
        j["call"] = call_name(r.b ? wr_calls : rd_calls, r.c);
        return j;
    };
    auto spin = [&]() {
        json j = {{"mutex", sync_name(t.pid, r.a, "spin")}, {"addr", r.a}, {"object", "spin"}};
        return j;
    };
    switch (r.op) {
    case probe::cond_wait_begin:
        t.blocked["cond_wait"] = {{"since", since}, {"args", cond()}};
        break;
    case probe::cond_wait: {
        t.blocked.erase("cond_wait");
        json j = cond();
        j["since"] = since;
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::cond_wait, j);
        break;
    }
    case probe::cond_signal: {
        json j = named("cond", r.a);
        if (r.b)
            j["broadcast"] = true;
        emit(t_now, t.pid, t.tid, Kind::cond_signal, j);
        break;
    }
    case probe::sem_wait_begin: {
        json j = named("sem", r.a);
        j["call"] = call_name(sem_calls, r.c);
        t.blocked["sem_wait"] = {{"since", since}, {"args", j}};
        break;
    }
    case probe::sem_wait: {
        t.blocked.erase("sem_wait");
        json j = named("sem", r.a);
        j["call"] = call_name(sem_calls, r.c);
        if (r.c != probe::call_try)
            j["since"] = since;
        j["result"] = sem_result(r);
        j["value"] = static_cast<int64_t>(r.b);
        emit(t_now, t.pid, t.tid, Kind::sem_wait, j);
        break;
    }
    case probe::sem_post: {
        json j = named("sem", r.a);
        j["result"] = sem_result(r);
        j["value"] = static_cast<int64_t>(r.b);
        // At the moment the post began: the waiter it lets go may have
        // made its own record before this one was made.
        emit(since, t.pid, t.tid, Kind::sem_post, j);
        break;
    }
    case probe::sem_init: {
        json j = named("sem", r.a);
        j["value"] = r.b;
        j["result"] = sem_result(r);
        emit(t_now, t.pid, t.tid, Kind::sem_init, j);
        break;
    }
    case probe::sem_open: {
        std::string name = c_string_at(t.pid, r.b);
        if (r.a)
            sem_names_[{t.pid, r.a}] = name;
        json j = {{"sem", name}, {"addr", r.a}, {"result", sem_result(r)}};
        if (r.c != ~0ULL)
            j["value"] = r.c;
        emit(t_now, t.pid, t.tid, Kind::sem_open, j);
        break;
    }
    case probe::sem_destroy: {
        json j = named("sem", r.a);
        j["result"] = sem_result(r);
        emit(t_now, t.pid, t.tid, Kind::sem_destroy, j);
        break;
    }
    case probe::rwlock_begin:
        t.blocked["rwlock"] = {{"since", since}, {"args", rwlock()}};
        break;
    case probe::rwlock: {
        t.blocked.erase("rwlock");
        json j = rwlock();
        if (r.c != probe::call_try)
            j["since"] = since;
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::rwlock, j);
        break;
    }
    case probe::rwlock_unlock:
        emit(t_now, t.pid, t.tid, Kind::rwunlock, named("rwlock", r.a));
        break;
    case probe::barrier_init: {
        json j = named("barrier", r.a);
        j["count"] = r.b;
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::barrier_init, j);
        break;
    }
    case probe::barrier_wait_begin:
        t.blocked["barrier_wait"] = {{"since", since}, {"args", named("barrier", r.a)}};
        break;
    case probe::barrier_wait: {
        t.blocked.erase("barrier_wait");
        json j = named("barrier", r.a);
        j["since"] = since;
        bool serial = r.result == PTHREAD_BARRIER_SERIAL_THREAD;
        j["result"] = serial ? json(0) : result_of(r.result);
        if (serial)
            j["serial"] = true;
        emit(t_now, t.pid, t.tid, Kind::barrier_wait, j);
        break;
    }
    case probe::spin_lock_begin:
        t.blocked["lock"] = {{"since", since}, {"args", spin()}};
        break;
    case probe::spin_lock: {
        t.blocked.erase("lock");
        json j = spin();
        j["since"] = since;
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::lock, j);
        break;
    }
    case probe::spin_trylock: {
        json j = spin();
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::trylock, j);
        break;
    }
    case probe::spin_unlock:
        emit(t_now, t.pid, t.tid, Kind::unlock, spin());
        break;
    case probe::timedlock: {
        t.blocked.erase("lock");
        json j = named("mutex", r.a);
        j["call"] = call_name(lock_calls, r.c);
        j["since"] = since;
        j["result"] = result_of(r.result);
        emit(t_now, t.pid, t.tid, Kind::lock, j);
        break;
    }
    case probe::unlock_failed:
        // The unlock was told before it was tried, by this very thread,
        // whose records come in order: it is this thread's last unlock of
        // the object.
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->tid == t.tid && (it->kind == Kind::unlock || it->kind == Kind::rwunlock) &&
                it->args.value("addr", uint64_t{0}) == r.a) {
                it->args["result"] = result_of(r.result);
                break;
            }
        break;
    case probe::destroy: {
        const char *object = object_name(r.b);
        json j = {{"object", object},
                  {"name", sync_name(t.pid, r.a, object)},
                  {"addr", r.a},
                  {"result", result_of(r.result)}};
        emit(t_now, t.pid, t.tid, Kind::destroy, j);
        break;
    }
    default:
        break;
    }
}

// A cancellation acting in a condition or semaphore wait ends the wait
// there; the C library has taken a condition's mutex back before it runs
// the thread's cleanup handlers. The call's name, or nullptr for a call
// that is none of these.
const char *Tracer::sync_cancelled(Task &t, uint64_t in, double t_now) {
    const char *key = in == probe::cond_wait  ? "cond_wait"
                      : in == probe::sem_wait ? "sem_wait"
                                              : nullptr;
    if (!key)
        return nullptr;
    if (auto it = t.blocked.find(key); it != t.blocked.end()) {
        json j = it->second["args"];
        j["since"] = it->second["since"];
        j["cancelled"] = true;
        emit(t_now, t.pid, t.tid, kind_of(key), j);
        t.blocked.erase(it);
    }
    return in == probe::cond_wait ? "pthread_cond_wait" : "sem_wait";
}

} // namespace trace::tracing
