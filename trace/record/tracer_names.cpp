// Names of a run's objects and threads as a learner recognises them (the
// rules in names.h): a mutex by its variable ("m", "accounts+96") or by
// order of first sight ("mutex 2"); a thread by the name the program gave
// it (pthread_setname_np, which may come after its start), else by its
// start function, else, for a std::thread, by the callable it runs, else as
// "thread N" by order of creation.
#include "tracer_state.h"

namespace trace::tracing {

namespace {

uint64_t word_at(const std::string &bytes, std::size_t i) {
    uint64_t w = 0;
    if (bytes.size() >= (i + 1) * sizeof w)
        std::memcpy(&w, bytes.data() + i * sizeof w, sizeof w);
    return w;
}

// libstdc++'s start routine of every std::thread: a local symbol of the C++
// library, found in the program only when it was linked in statically.
const char *const std_thread_routine = "execute_native_thread_routine";

} // namespace

bool Tracer::find_symbol(pid_t pid, uint64_t addr, Symbols::Hit &hit) {
    Proc *p = proc(pid);
    if (!p || addr == 0)
        return false;
    if (!p->have_image) {
        p->image = procfs::image_of(pid);
        p->have_image = true;
    }
    return symbols_.find(p->image.path, p->image.base, addr, hit);
}

std::string Tracer::function_at(pid_t pid, uint64_t addr) {
    Symbols::Hit hit;
    return find_symbol(pid, addr, hit) && hit.function ? hit.name : "";
}

std::string Tracer::symbol(pid_t pid, uint64_t addr, const std::string &word) {
    Symbols::Hit hit;
    if (find_symbol(pid, addr, hit) && !hit.function)
        return names::place(hit.name, hit.offset);
    return objects_[pid].name(addr, word);
}

std::string Tracer::thread_name(const Task &t, uint64_t routine, uint64_t arg) {
    Symbols::Hit start;
    bool known = find_symbol(t.pid, routine, start);
    if (known && start.name != std_thread_routine)
        return start.name;
    // A std::thread: the argument is its state, whose first word points into
    // the vtable that names the callable; the callable itself (a function
    // pointer's value, a lambda's captures) lies in the words after it.
    std::string state = data_at(t.pid, arg, 9 * sizeof(uint64_t));
    Symbols::Hit vtable;
    std::string callable;
    if (find_symbol(t.pid, word_at(state, 0), vtable))
        callable = names::thread_callable(vtable.full);
    if (!callable.empty()) {
        // A function pointer's type does not say which function: the
        // function is the word of the state that is the start of one with
        // the pointer's parameters.
        std::string params = names::parameters(callable);
        if (callable.find("(*)") != std::string::npos)
            for (std::size_t i = 1; i < 9; ++i) {
                Symbols::Hit f;
                if (find_symbol(t.pid, word_at(state, i), f) && f.function && f.offset == 0 &&
                    (f.full.empty() || names::parameters(f.full) == params))
                    return f.name;
            }
        return names::callable_text(callable);
    }
    if (known)
        return start.name;
    return "thread " + std::to_string(threads_started_[t.pid] + 1);
}

void Tracer::name_thread(Task &t, const probe::Record &r, double t_now) {
    threads_[r.b] = t.tid;
    joined_pthreads_.erase(r.b);
    ++threads_started_[t.pid];
    std::string name = thread_name(t, r.a, r.c);
    thread_names_[t.tid] = name;
    // A join of it that began before this start was read learns its target.
    for (auto &[tid, other] : tasks_)
        if (auto j = other.blocked.find("join"); j != other.blocked.end() &&
                                                 j->second.value("pthread", uint64_t{0}) == r.b &&
                                                 j->second["args"].value("target", 0) == 0)
            j->second["args"]["target"] = t.tid;
    emit(t_now, t.pid, t.tid, Kind::name, {{"name", name}});
    // Named by its creator before it had told who it is: that name, given
    // later than its start, is its name from here on.
    if (auto it = given_names_.find({t.pid, r.b}); it != given_names_.end()) {
        thread_names_[t.tid] = it->second.second;
        emit(std::max(t_now, it->second.first), t.pid, t.tid, Kind::name,
             {{"name", it->second.second}});
        given_names_.erase(it);
    }
}

void Tracer::on_given_name(Task &t, const probe::Record &r, double t_now) {
    if (r.result != 0)
        return;
    char raw[2 * sizeof(uint64_t) + 1] = {};
    std::memcpy(raw, &r.b, sizeof r.b);
    std::memcpy(raw + sizeof r.b, &r.c, sizeof r.c);
    std::string name(raw);
    if (name.empty())
        return;
    pid_t target = t.tid;
    if (r.a != 0) {
        // A pthread_t is used again once its thread is joined: one that
        // names an ended thread names the next thread to start with it
        // (named by its creator before its start was read).
        auto it = threads_.find(r.a);
        if (it == threads_.end() || joined_pthreads_.count(r.a) || !tasks_.count(it->second)) {
            given_names_[{t.pid, r.a}] = {t_now, name};
            return;
        }
        target = it->second;
    }
    thread_names_[target] = name;
    emit(t_now, t.pid, target, Kind::name, {{"name", name}});
}

} // namespace trace::tracing
