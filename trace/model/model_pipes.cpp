// The bytes that travel through each pipe, matched from writes to reads in
// the order the pipe delivers them. Which descriptor is which end of which
// pipe comes from the tables kept in model_fds.cpp; a write that goes to
// no pipe but to descriptor 1 or 2 is the terminal's (model_lines.cpp).
#include "model_build.h"
#include "text.h"

#include <algorithm>

namespace trace::detail {

namespace {

std::string data_of(const nlohmann::json &args) {
    try {
        return bytes_of(str_arg(args, "data"));
    } catch (const std::runtime_error &) {
        return ""; // a garbled data field shows as no bytes rather than ending the trace
    }
}

} // namespace

void Builder::on_write(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int fd = int_arg(e.args, "fd", -1);
    const auto &target = obj_arg(e.args, "target");
    int pipe = pipe_of(e.pid, fd, target);
    if (str_arg(target, "kind") == "socket") // a socket pair's end: its way out
        pipe = int_arg(target, "sends");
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
        if (result > 0)
            in_flight[pipe].push_back({e.tid, e.t, bytes, result, 0});
        return;
    }
    if ((fd == 1 || fd == 2) && result > 0) {
        if (reaches_output(target))
            terminal_write(e, fd, bytes);
        else
            file_write(e, bytes, result);
    }
}

void Builder::on_read(const Event &e) {
    lane(e.tid, e.pid, e.t);
    int fd = int_arg(e.args, "fd", -1);
    const auto &target = obj_arg(e.args, "target");
    int pipe = pipe_of(e.pid, fd, target);
    if (str_arg(target, "kind") == "socket") // its way in
        pipe = int_arg(target, "gets");
    Stretch s;
    s.kind = "read";
    s.label = pipe > 0 ? "pipe " + std::to_string(pipe) : "fd " + std::to_string(fd);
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
    // The bytes shown may be the first part of what it read (the tracer
    // keeps the first 4096): its count is the call's own.
    mark(e.tid, "read",
         result < 0 ? str_arg(e.args, "errno", "error")
                    : quoted_bytes(bytes, 40, static_cast<std::size_t>(result)),
         e.t, a);
    if (pipe > 0 && result > 0)
        reads_of[pipe].push_back({e.tid, e.t, "", result, 0});
}

// The pipe hands out bytes in the order they went in: each read got the
// oldest unread bytes, possibly from several writes, possibly a part of
// one. This is matched once all events are in, by byte counts alone: a
// tracer stamps a call when it returns, and a write can return after the
// read that took its bytes.
void Builder::match_pipes() {
    for (auto &[pipe, reads] : reads_of) {
        auto &queue = in_flight[pipe];
        for (const auto &r : reads) {
            long want = r.left;
            while (want > 0 && !queue.empty()) {
                Chunk &c = queue.front();
                long take = std::min(want, c.left);
                std::string part = c.offset < c.bytes.size()
                                       ? c.bytes.substr(c.offset, static_cast<std::size_t>(take))
                                       : "";
                m.arrows.push_back({"pipe",
                                    c.many ? std::to_string(take) + " bytes"
                                           : quoted_bytes(part, 40, static_cast<std::size_t>(take)),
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
