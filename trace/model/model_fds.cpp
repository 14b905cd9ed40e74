// The descriptor tables of the model: which process holds which end of
// which pipe. A fork copies the table, dup2 replaces an entry, close and
// exit drop entries, exec keeps them but those that were close-on-exec;
// the last write end dropped is the moment the pipe's reader can see end of
// file.
#include "model_build.h"

#include <algorithm>
#include <set>

namespace trace::detail {

namespace {

std::string end_name(const FdEnd &f) {
    return "pipe " + std::to_string(f.pipe) + " " + f.end + " end";
}

} // namespace

void Builder::open_end(int pid, int fd, int pipe, const std::string &end, double t) {
    close_fd(pid, fd, t);
    auto it = pipe_index.find(pipe);
    if (it == pipe_index.end())
        return;
    Pipe &p = m.pipes[it->second];
    p.holdings.push_back({pid, end, fd, t, -1});
    fds[pid][fd] = {pipe, end, p.holdings.size() - 1};
}

bool Builder::close_fd(int pid, int fd, double t) {
    auto table = fds.find(pid);
    if (table == fds.end())
        return false;
    auto it = table->second.find(fd);
    if (it == table->second.end())
        return false;
    FdEnd f = it->second;
    table->second.erase(it);
    Pipe &p = m.pipes[pipe_index[f.pipe]];
    p.holdings[f.holding].to = t;
    if (f.end == "write" && p.eof_possible < 0 &&
        std::none_of(p.holdings.begin(), p.holdings.end(),
                     [](const Holding &h) { return h.end == "write" && h.to < 0; }))
        p.eof_possible = t;
    return true;
}

void Builder::copy_fds(int parent_pid, int child_pid, double t) {
    auto table = fds.find(parent_pid);
    if (table == fds.end())
        return;
    const auto copy = table->second;
    const auto &changed = touched[child_pid];
    for (const auto &[fd, f] : copy)
        if (!changed.count(fd))
            open_end(child_pid, fd, f.pipe, f.end, t);
}

void Builder::drop_fds(int pid, double t) {
    auto table = fds.find(pid);
    if (table == fds.end())
        return;
    std::vector<std::pair<int, FdEnd>> open(table->second.begin(), table->second.end());
    for (const auto &[fd, f] : open) {
        close_fd(pid, fd, t);
        // Its end closing with it may be what lets the reader see end of file.
        const Pipe &p = m.pipes[pipe_index[f.pipe]];
        if (f.end == "write" && p.eof_possible == t)
            mark(pid, "close", "close " + std::to_string(fd), t,
                 {{"fd", fd},
                  {"pipe", f.pipe},
                  {"end", f.end},
                  {"eof_possible", true},
                  {"by_exit", true}});
    }
}

// An exec closes the descriptors that were close-on-exec: those above 2
// that the tracer no longer found open in the new program. (An exec event
// without the list, of a run with no pipes, closes nothing.)
void Builder::exec_closes(const Event &e) {
    if (!e.args.contains("open_fds") || !e.args["open_fds"].is_array())
        return;
    std::set<int> open;
    for (const auto &fd : e.args["open_fds"])
        if (fd.is_number_integer())
            open.insert(fd.get<int>());
    auto table = fds.find(e.pid);
    if (table == fds.end())
        return;
    std::vector<std::pair<int, FdEnd>> held(table->second.begin(), table->second.end());
    for (const auto &[fd, f] : held) {
        if (fd <= 2 || open.count(fd))
            continue;
        close_fd(e.pid, fd, e.t);
        const Pipe &p = m.pipes[pipe_index[f.pipe]];
        mark(e.tid, "close", "close " + std::to_string(fd), e.t,
             {{"fd", fd},
              {"pipe", f.pipe},
              {"end", f.end},
              {"eof_possible", f.end == "write" && p.eof_possible == e.t},
              {"by_exec", true}});
    }
}

int Builder::pipe_of(int pid, int fd, const nlohmann::json &target) const {
    if (target.is_object() && str_arg(target, "kind") == "pipe")
        return int_arg(target, "pipe");
    if (target.is_object() && target.contains("kind"))
        return 0; // the tracer says what it is, and it is no pipe
    auto table = fds.find(pid);
    if (table == fds.end())
        return 0;
    auto it = table->second.find(fd);
    return it == table->second.end() ? 0 : it->second.pipe;
}

void Builder::on_pipe(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int id = int_arg(e.args, "pipe");
    const auto pair = e.args.contains("fds") ? e.args["fds"] : nlohmann::json();
    if (id <= 0 || !pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
        !pair[1].is_number_integer() || pipe_index.count(id))
        return;
    pipe_index[id] = m.pipes.size();
    m.pipes.push_back({id, e.pid, e.t, {}, -1});
    touched[e.pid].insert(pair[0].get<int>());
    touched[e.pid].insert(pair[1].get<int>());
    open_end(e.pid, pair[0].get<int>(), id, "read", e.t);
    open_end(e.pid, pair[1].get<int>(), id, "write", e.t);
    mark(e.tid, "pipe", "pipe " + std::to_string(id), e.t, e.args);
}

void Builder::on_close(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int fd = int_arg(e.args, "fd", -1);
    touched[e.pid].insert(fd);
    nlohmann::json a = e.args;
    if (auto table = fds.find(e.pid); table != fds.end())
        if (auto it = table->second.find(fd); it != table->second.end()) {
            a["pipe"] = it->second.pipe;
            a["end"] = it->second.end;
        }
    if (!a.contains("pipe"))
        return; // closes of other descriptors tell nothing about the pipes
    int pipe = int_arg(a, "pipe");
    close_fd(e.pid, fd, e.t);
    auto p = pipe_index.find(pipe);
    if (p != pipe_index.end() && m.pipes[p->second].eof_possible == e.t)
        a["eof_possible"] = true;
    mark(e.tid, "close", "close " + std::to_string(fd), e.t, a);
}

void Builder::on_dup(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int from = int_arg(e.args, "from", -1);
    int result = int_arg(e.args, "result", -1);
    if (result < 0 || from == result)
        return;
    touched[e.pid].insert(result);
    nlohmann::json a = e.args;
    auto &table = fds[e.pid];
    if (auto it = table.find(from); it != table.end()) {
        FdEnd f = it->second;
        open_end(e.pid, result, f.pipe, f.end, e.t);
        a["pipe"] = f.pipe;
        a["end"] = f.end;
    } else if (table.count(result)) {
        a["replaced"] = end_name(table[result]);
        close_fd(e.pid, result, e.t);
    } else {
        return;
    }
    mark(e.tid, "dup", std::to_string(from) + " onto " + std::to_string(result), e.t, a);
}

} // namespace trace::detail
