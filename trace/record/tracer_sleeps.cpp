// Sleeps and waits for a signal, as the kernel sees them in every process
// of the run (a program started by exec, such as sleep(1), loads no
// interposing library): nanosleep and clock_nanosleep (usleep, sleep,
// sleep_for and sleep_until end there), in its relative and its
// TIMER_ABSTIME form, and pause, sigsuspend and sigtimedwait (sigwait,
// sigwaitinfo). The asked time is read at the entry, while the task waits
// for us; the end at the exit stop. A signal that cuts a sleep short ends
// it there. Where the interposing library reports the same sleep() call,
// the model keeps its record and drops this one.
#include "tracer_state.h"

#include <linux/audit.h>

#include <cmath>

namespace trace::tracing {

namespace {

const char *call_name(Call c) {
    switch (c) {
    case Call::nanosleep:
        return "nanosleep";
    case Call::clock_nanosleep:
    case Call::clock_nanosleep_time64:
        return "clock_nanosleep";
    case Call::pause:
        return "pause";
    case Call::rt_sigsuspend:
        return "sigsuspend";
    default:
        return "sigtimedwait";
    }
}

bool waits_for_signal(Call c) {
    return c == Call::pause || c == Call::rt_sigsuspend || c == Call::rt_sigtimedwait ||
           c == Call::rt_sigtimedwait_time64;
}

} // namespace

bool Tracer::sleep_call(Call c) {
    return c == Call::nanosleep || c == Call::clock_nanosleep ||
           c == Call::clock_nanosleep_time64 || waits_for_signal(c);
}

bool Tracer::sleep_entry(Task &t, Pending &pc) {
    // A 32-bit task's times are two 32-bit words, except in the *_time64
    // calls.
    const bool wide = pc.arch == AUDIT_ARCH_X86_64 || pc.call == Call::clock_nanosleep_time64 ||
                      pc.call == Call::rt_sigtimedwait_time64;
    auto seconds_at = [&](uint64_t addr, double &secs) {
        const long size = wide ? 16 : 8;
        std::string raw = data_at(t.pid, addr, size);
        if (raw.size() != static_cast<std::size_t>(size))
            return false;
        int64_t sec = 0, nsec = 0;
        if (wide) {
            std::memcpy(&sec, raw.data(), 8);
            std::memcpy(&nsec, raw.data() + 8, 8);
        } else {
            int32_t s32 = 0, n32 = 0;
            std::memcpy(&s32, raw.data(), 4);
            std::memcpy(&n32, raw.data() + 4, 4);
            sec = s32;
            nsec = n32;
        }
        secs = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
        return true;
    };
    json b = {{"call", call_name(pc.call)}};
    double secs = 0;
    switch (pc.call) {
    case Call::nanosleep:
        if (seconds_at(pc.args[0], secs))
            b["seconds"] = secs;
        break;
    case Call::clock_nanosleep:
    case Call::clock_nanosleep_time64: {
        // clock_nanosleep(clock, flags, request, remain): with TIMER_ABSTIME
        // the request is a moment on that clock, and the asked time is what
        // was left until it.
        if (!seconds_at(pc.args[2], secs))
            break;
        if (pc.args[1] & TIMER_ABSTIME) {
            timespec now_ts{};
            if (clock_gettime(static_cast<clockid_t>(pc.args[0]), &now_ts) == 0)
                secs -=
                    static_cast<double>(now_ts.tv_sec) + static_cast<double>(now_ts.tv_nsec) / 1e9;
            b["absolute"] = true;
            secs = std::round(secs * 1000) / 1000; // as asked, not as late as we read it
        }
        b["seconds"] = std::max(0.0, secs);
        break;
    }
    case Call::rt_sigtimedwait:
    case Call::rt_sigtimedwait_time64: {
        // rt_sigtimedwait(set, info, timeout, setsize): the signals waited
        // for, and how long at most.
        std::string raw = data_at(t.pid, pc.args[0], 8);
        uint64_t set = 0;
        if (raw.size() == 8)
            std::memcpy(&set, raw.data(), 8);
        json sigs = json::array();
        for (int sig = 1; sig <= 64; ++sig)
            if ((set >> (sig - 1)) & 1 && !quiet_signal(sig))
                sigs.push_back(signal_name(sig));
        b["signals"] = sigs;
        if (pc.args[2] != 0 && seconds_at(pc.args[2], secs))
            b["seconds"] = secs;
        break;
    }
    default:
        break;
    }
    pc.before = b;
    return true;
}

void Tracer::sleep_exit(Task &t, long rval, double t_now) {
    const Pending &pc = t.pending;
    json j = pc.before;
    j["since"] = pc.since;
    if (!waits_for_signal(pc.call)) {
        if (rval < 0)
            j["woken"] = true; // a signal cut it short
        emit(t_now, t.pid, t.tid, Kind::sleep, j);
        return;
    }
    bool timed = pc.call == Call::rt_sigtimedwait || pc.call == Call::rt_sigtimedwait_time64;
    if (timed && rval > 0) {
        auto sig = static_cast<int>(rval);
        j["result"] = sig;
        j["signal"] = signal_name(sig);
        j["signo"] = sig;
        if (pc.args[1] != 0) {
            // si_pid follows signo, errno and code (and padding on 64 bits).
            size_t off = pc.arch == AUDIT_ARCH_X86_64 ? 16 : 12;
            std::string si = data_at(t.pid, pc.args[1] + off, sizeof(int));
            int from = 0;
            if (si.size() == sizeof from)
                std::memcpy(&from, si.data(), sizeof from);
            if (from > 0)
                j["from"] = from;
        }
    } else {
        // pause and sigsuspend end only when a handler has run: the signal
        // delivery that follows tells which.
        j["result"] = -1;
        if (timed && rval == -EAGAIN)
            j["errno"] = "EAGAIN"; // its time ran out
        else if (rval < 0)
            j["errno"] = "EINTR";
    }
    emit(t_now, t.pid, t.tid, Kind::sigwait, j);
}

void Tracer::sleep_closed(Task &t, double t_now, bool trace_end) {
    json j = t.pending.before;
    j["since"] = t.pending.since;
    if (trace_end)
        j["unfinished"] = true;
    emit(t_now, t.pid, t.tid, waits_for_signal(t.pending.call) ? Kind::sigwait : Kind::sleep, j);
}

// A signal interrupted the call. With a handler to run, the call is over
// (EINTR); with none (an ignored SIGCHLD, which a traced task still gets, a
// stop and a continue) the kernel takes it up again: pause and sigsuspend
// as the same call, a relative sleep through restart_syscall with the time
// that was left. Which one, the task's next stop tells.
void Tracer::sleep_interrupted(Task &t, long rval, double t_now) {
    json j = t.pending.before;
    j["since"] = t.pending.since;
    if (waits_for_signal(t.pending.call)) {
        j["result"] = -1;
        j["errno"] = "EINTR";
    } else {
        j["woken"] = true;
    }
    (void)rval;
    t.sleep_cut = {{"t", t_now},
                   {"kind", waits_for_signal(t.pending.call) ? "sigwait" : "sleep"},
                   {"args", j}};
    t.sleep_pending = t.pending;
}

// At the task's next stop: the same sleep again (restart_syscall, or the
// same call made again by the kernel) goes on as one, from its first start;
// anything else means the interrupted one ended where it was cut.
bool Tracer::sleep_taken_up(Task &t, Call next, const Pending &pc) {
    (void)pc;
    if (t.sleep_cut.is_null())
        return false;
    if (next == Call::restart_syscall && sleep_call(t.sleep_pending.call)) {
        t.sleep_cut = json();
        t.pending = t.sleep_pending;
        t.in_call = true;
        resume(t);
        return true;
    }
    if (next != t.sleep_pending.call)
        sleep_cut_told(t);
    t.sleep_cut = json();
    return false;
}

void Tracer::sleep_cut_told(Task &t) {
    if (t.sleep_cut.is_null())
        return;
    emit(t.sleep_cut["t"].get<double>(), t.pid, t.tid,
         kind_of(t.sleep_cut["kind"].get<std::string>()), t.sleep_cut["args"]);
    t.sleep_cut = json();
}

} // namespace trace::tracing
