// The interposing library's records, handed over at its trapped prctl: the
// mutexes, sleeps, threads, cancellations, joins and the program's own reads
// and closes, turned into events. A mutex and a thread's start function are
// named by the program's own symbols.
#include "tracer_state.h"

namespace trace::tracing {

// The variable at a run-time address of the program, or the address's
// name by order of first sight ("object 2"): never a bare address.
std::string Tracer::symbol(pid_t pid, uint64_t addr) {
    return symbol(pid, addr, "object");
}

void Tracer::on_record(Task &t, const probe::Record &r) {
    if (on_pair_record(t, r))
        return;
    // Anything else from the thread comes after its pairs so far.
    end_run(t);
    // The record's own time, not the moment it was read.
    double t_now = record_time(r.t_ns);
    double since = record_time(r.since_ns);
    auto mutex = [&]() { return json{{"mutex", symbol(t.pid, r.a, "mutex")}, {"addr", r.a}}; };
    auto target_name = [&](pid_t tid) {
        auto it = thread_names_.find(tid);
        return it == thread_names_.end() ? std::string() : it->second;
    };
    switch (r.op) {
    case probe::lock: {
        t.blocked.erase("lock");
        json j = mutex();
        j["since"] = since;
        j["result"] = result_of(r.result);
        if (std::string in = function_at(t.pid, r.b); !in.empty())
            j["in"] = in;
        emit(t_now, t.pid, t.tid, Kind::lock, j);
        break;
    }
    case probe::trylock: {
        json j = mutex();
        j["result"] = result_of(r.result);
        if (std::string in = function_at(t.pid, r.b); !in.empty())
            j["in"] = in;
        emit(t_now, t.pid, t.tid, Kind::trylock, j);
        break;
    }
    case probe::unlock: {
        json j = mutex();
        if (t.cancelled)
            j["cleanup"] = true;
        emit(t_now, t.pid, t.tid, Kind::unlock, j);
        break;
    }
    case probe::sleep_begin:
        t.blocked["sleep"] = {{"since", since}, {"args", {{"seconds", r.a}}}};
        break;
    case probe::sleep:
        t.blocked.erase("sleep");
        emit(t_now, t.pid, t.tid, Kind::sleep, {{"seconds", r.a}, {"since", since}});
        break;
    case probe::create:
        // The thread names itself at its start (thread_start): its creator's
        // record may be read after the new thread's first ones.
        break;
    case probe::thread_start:
        name_thread(t, r, t_now);
        break;
    case probe::thread_name:
        on_given_name(t, r, t_now);
        break;
    case probe::cancel: {
        pid_t target = threads_.count(r.a) ? threads_[r.a] : 0;
        emit(t_now, t.pid, t.tid, Kind::cancel,
             {{"target", target},
              {"target_name", target_name(target)},
              {"result", result_of(r.result)}});
        break;
    }
    case probe::cancelled: {
        const char *in = r.a == probe::sleep ? "sleep" : r.a == probe::join ? "join" : "read";
        if (const char *wait = sync_cancelled(t, r.a, t_now))
            in = wait;
        t.cancelled = true;
        if (auto it = t.blocked.find("sleep"); it != t.blocked.end() && r.a == probe::sleep) {
            json j = it->second["args"];
            j["since"] = it->second["since"];
            j["cancelled"] = true;
            emit(t_now, t.pid, t.tid, Kind::sleep, j);
            t.blocked.erase(it);
        }
        t.blocked.erase("join");
        emit(t_now, t.pid, t.tid, Kind::cancelled, {{"in", in}});
        break;
    }
    case probe::join_begin:
        // The pthread_t is kept: the joined thread may not have told who it
        // is yet, and a join that never returns has no later record to say.
        t.blocked["join"] = {{"since", since},
                             {"args", {{"target", threads_.count(r.a) ? threads_[r.a] : 0}}},
                             {"pthread", r.a}};
        break;
    case probe::join: {
        t.blocked.erase("join");
        pid_t target = threads_.count(r.a) ? threads_[r.a] : 0;
        unjoined_.erase(target);
        json j = {{"target", target},
                  {"target_name", target_name(target)},
                  {"result", result_of(r.result)},
                  {"since", since}};
        if (r.b) {
            j["cancelled"] = true;
            // A cancellation that acted where the library could not see it
            // (inside a print): the join tells.
            for (auto &e : events_)
                if (e.kind == Kind::exit && e.tid == target)
                    e.args["cancelled"] = true;
        }
        emit(t_now, t.pid, t.tid, Kind::join, j);
        // Joined, its pthread_t is free for the next thread to be made.
        if (r.result == 0)
            joined_pthreads_.insert(r.a);
        break;
    }
    case probe::read: {
        auto fd = static_cast<int>(r.a);
        json target = fd_target(t.pid, fd);
        if (target.value("kind", "") != "pipe" && target.value("kind", "") != "socket")
            break;
        long result = r.result < 0 ? -1 : static_cast<long>(r.result);
        json j = {{"fd", fd},
                  {"target", target},
                  {"len", r.c},
                  {"result", result},
                  {"data", hex_of(data_at(t.pid, r.b, result))},
                  {"since", since}};
        if (r.result < 0)
            j["errno"] = errno_name(r.err);
        emit(t_now, t.pid, t.tid, Kind::read, j);
        break;
    }
    case probe::close_begin:
        t.close_target = fd_target(t.pid, static_cast<int>(r.a));
        break;
    case probe::close:
        if (r.result == 0 && t.close_target.value("kind", "") == "pipe")
            emit(t_now, t.pid, t.tid, Kind::close,
                 {{"fd", r.a}, {"pipe", t.close_target["pipe"]}, {"end", t.close_target["end"]}});
        t.close_target = json();
        break;
    case probe::command:
        expect_command(t, r);
        break;
    case probe::command_failed:
        t.command_coming = false;
        t.command.clear();
        break;
    default:
        on_sync_record(t, r);
        break;
    }
}

} // namespace trace::tracing
