// Bytes written into a pipe that no read took. A reader that stops early
// (head after its lines) closes its end with bytes still in the pipe, and
// they are thrown away with it; a trace may also end with bytes in a pipe
// that someone still holds. Either way the writer's bytes went nowhere:
// told on the writer's lane, at the write they came from, so that every
// byte written is either read (an arrow) or told as left.
#include "model_build.h"

#include <algorithm>

namespace trace::detail {

void Builder::report_unread() {
    for (auto &[pipe, queue] : in_flight) {
        if (queue.empty())
            continue;
        long left = 0;
        for (const auto &c : queue)
            left += c.left;
        const Chunk &first = queue.front();
        // When the last read end went: the bytes went with it.
        double lost = -1;
        bool reader_left = false;
        if (auto it = pipe_index.find(pipe); it != pipe_index.end()) {
            for (const auto &h : m.pipes[it->second].holdings)
                if (h.end == "read") {
                    reader_left |= h.to < 0;
                    lost = std::max(lost, h.to);
                }
        }
        nlohmann::json a = {{"pipe", pipe}, {"len", left}, {"writes", queue.size()}};
        if (!reader_left && lost >= 0)
            a["lost"] = lost; // else still in the pipe when the trace ended
        mark(first.tid, "unread", std::to_string(left) + " bytes", first.t, a);
    }
}

} // namespace trace::detail
