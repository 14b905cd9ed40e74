// The descriptor side of the model: which process holds which end of which
// pipe (a fork copies the table, dup2 replaces an entry, close and exit drop
// entries, exec keeps them), the bytes that travel through each pipe matched
// from writes to reads in the order the pipe delivers them, and the lines
// that reached the terminal through descriptors 1 and 2.
#include "model_build.h"
#include "text.h"

#include <algorithm>

namespace trace::detail {

namespace {

std::string end_name(const FdEnd &f) {
    return "pipe " + std::to_string(f.pipe) + " " + f.end + " end";
}

std::string data_of(const nlohmann::json &args) {
    try {
        return bytes_of(str_arg(args, "data"));
    } catch (const std::runtime_error &) {
        return ""; // a garbled data field shows as no bytes rather than ending the trace
    }
}

} // namespace

// Whatever `fd` held is closed first, as dup2 does, even when the pipe turns out to be unknown and
// nothing new is opened. The table entry keeps the index of its holding, so holdings may only be
// appended to; `to` is -1 while the end is open.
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
    // End of file becomes possible when the last write end closes, in whichever process. If parent
    // and child both hold one and close at 1.0 and 2.0, the first close still finds the child's
    // holding open and the second sets eof_possible to 2.0.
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
    // A copy, since open_end changes `fds` while the loop runs.
    const auto copy = table->second;
    // A descriptor the child has already opened, closed or replaced is left as it is: when those
    // events were handled before this call, the parent's entry would bring back an end the child
    // no longer has.
    const auto &changed = touched[child_pid];
    for (const auto &[fd, f] : copy)
        if (!changed.count(fd))
            open_end(child_pid, fd, f.pipe, f.end, t);
}

void Builder::drop_fds(int pid, double t) {
    auto table = fds.find(pid);
    if (table == fds.end())
        return;
    // Listed beforehand, because close_fd erases from the table being walked.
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

// 0 stands for no pipe, which works because on_pipe turns down ids of 0 and less. What the event
// says of its target comes first; the descriptor table is asked only when the target has no kind.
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
    // Index and pipe have to be in place before open_end, which opens nothing for a pipe it cannot
    // find.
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
    // Noted even for a descriptor that is no pipe, so that copy_fds does not hand it to this
    // process later.
    touched[e.pid].insert(fd);
    nlohmann::json a = e.args;
    // Pipe and end are read before close_fd erases the entry that holds them.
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
    // A failed call changes nothing, nor does dup2 of a descriptor onto itself; going on would
    // close and reopen the same end.
    if (result < 0 || from == result)
        return;
    touched[e.pid].insert(result);
    nlohmann::json a = e.args;
    auto &table = fds[e.pid];
    // A pipe end copied onto `result` opens a further holding there. Something else put over a
    // pipe end closes that end, as when a file takes the place of descriptor 1. If neither side is
    // a pipe there is nothing to tell.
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

void Builder::on_write(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int fd = int_arg(e.args, "fd", -1);
    const auto &target = obj_arg(e.args, "target");
    int pipe = pipe_of(e.pid, fd, target);
    long result = long_arg(e.args, "result", -1);
    std::string bytes = data_of(e.args);
    if (pipe > 0) {
        nlohmann::json a = e.args;
        a["pipe"] = pipe;
        if (str_arg(e.args, "errno") == "EPIPE") {
            mark(e.tid, "epipe", "EPIPE", e.t, a);
            return;
        }
        mark(e.tid, "write", quoted_bytes(bytes, 40, result > 0 ? result : 0), e.t, a);
        // The count in flight is the call's result, not bytes.size(): the data may be only a
        // prefix, and match_pipes goes by counts. A write that failed puts nothing in.
        if (result > 0)
            in_flight[pipe].push_back({e.tid, e.t, bytes, result, 0});
        return;
    }
    if ((fd != 1 && fd != 2) || result <= 0)
        return;
    std::string via = str_arg(e.args, "via");
    int writer = int_arg(e.args, "writer", e.pid);
    std::string writer_name = str_arg(e.args, "writer_name", lanes[e.tid].name);
    auto it = std::find_if(partial.begin(), partial.end(), [&](const PendingLine &p) {
        return p.tid == e.tid && p.writer_pid == writer && p.via == via && p.fd == fd;
    });
    if (it == partial.end()) {
        partial.push_back({e.tid, writer, writer_name, via, fd, ""});
        it = partial.end() - 1;
    }
    // Writing "ab" and then "c\nd" gives the line "abc" with the second write's time, and "d"
    // waits for the next write or for flush_lines.
    for (char c : bytes) {
        if (c == '\r')
            continue;
        if (c != '\n') {
            it->text += c;
            continue;
        }
        m.lines.push_back({e.t, e.tid, via, writer, writer_name, fd, it->text});
        mark(e.tid, "output", it->text, e.t,
             {{"fd", fd}, {"via", via}, {"writer", writer}, {"writer_name", writer_name}});
        it->text.clear();
    }
}

// With a `via` the lines of that thread under that `via` go out, without one those of the writer
// that have no `via`, and with `all` everything. They carry the time `t` of the flush, not of the
// write; an entry with no text is dropped without a mark.
void Builder::flush_lines(int tid, int writer_pid, const std::string &via, double t, bool all) {
    for (auto it = partial.begin(); it != partial.end();) {
        bool mine = all || (!via.empty() && it->tid == tid && it->via == via) ||
                    (via.empty() && it->via.empty() && it->writer_pid == writer_pid);
        if (!mine) {
            ++it;
            continue;
        }
        if (!it->text.empty()) {
            m.lines.push_back(
                {t, it->tid, it->via, it->writer_pid, it->writer_name, it->fd, it->text});
            mark(it->tid, "output", it->text, t,
                 {{"fd", it->fd},
                  {"via", it->via},
                  {"writer", it->writer_pid},
                  {"writer_name", it->writer_name}});
        }
        it = partial.erase(it);
    }
}

void Builder::on_read(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int fd = int_arg(e.args, "fd", -1);
    const auto &target = obj_arg(e.args, "target");
    int pipe = pipe_of(e.pid, fd, target);
    Stretch s;
    s.kind = "read";
    s.label = pipe > 0 ? "pipe " + std::to_string(pipe) : "fd " + std::to_string(fd);
    // A `since` later than the return is cut to it, so the stretch never has a negative length;
    // one of zero length is left out unless the read is still open.
    s.from = std::min(num_arg(e.args, "since", e.t), e.t);
    s.to = e.t;
    s.open = bool_arg(e.args, "unfinished", false);
    s.args = {{"fd", fd}};
    if (pipe > 0)
        s.args["pipe"] = pipe;
    if (s.open || s.to > s.from)
        stretch(e.tid, s);
    if (s.open)
        return;
    long result = long_arg(e.args, "result", -1);
    nlohmann::json a = e.args;
    if (pipe > 0)
        a["pipe"] = pipe;
    if (result == 0) {
        mark(e.tid, "eof", "EOF", e.t, a);
        return;
    }
    std::string bytes = data_of(e.args);
    mark(e.tid, "read", result < 0 ? str_arg(e.args, "errno", "error") : quoted_bytes(bytes), e.t,
         a);
    // Held for match_pipes, which needs only the count of a read, so no bytes are stored.
    if (pipe > 0 && result > 0)
        reads_of[pipe].push_back({e.tid, e.t, "", result, 0});
}

// The pipe hands out bytes in the order they went in: each read got the
// oldest unread bytes, possibly from several writes, possibly a part of
// one. This is matched once all events are in, by byte counts alone: a
// tracer stamps a call when it returns, and a write can return after the
// read that took its bytes.
void Builder::match_pipes() {
    // Writes of 5 and 3 bytes met by a read of 6 give two arrows, 5 from the first and 1 from the
    // second, which stays at the front with offset 1 and 2 left. A read that finds the queue empty
    // gets no further arrow.
    for (auto &[pipe, reads] : reads_of) {
        auto &queue = in_flight[pipe];
        for (const auto &r : reads) {
            long want = r.left;
            while (want > 0 && !queue.empty()) {
                Chunk &c = queue.front();
                long take = std::min(want, c.left);
                // The stored bytes may end before the count does, and substr throws when the
                // offset is past the end, so such a part is empty; the label still tells the full
                // `take`.
                std::string part = c.offset < c.bytes.size()
                                       ? c.bytes.substr(c.offset, static_cast<std::size_t>(take))
                                       : "";
                m.arrows.push_back({"pipe",
                                    quoted_bytes(part, 40, static_cast<std::size_t>(take)),
                                    c.tid,
                                    c.t,
                                    r.tid,
                                    r.t,
                                    {{"pipe", pipe}, {"len", take}, {"data", hex_of(part)}}});
                c.offset += static_cast<std::size_t>(take);
                c.left -= take;
                want -= take;
                if (c.left == 0)
                    queue.pop_front();
            }
        }
    }
}

} // namespace trace::detail
