// The interposing library's time-stamp counter ticks turned into
// CLOCK_MONOTONIC nanoseconds, the clock of the tracer's own events.
//
// The tracer reads both clocks together at every hand-over of records (a
// point), before it reads the records: every tick it is handed then lies
// before the latest point, and is placed on the straight line between the
// two points around it. The line between two points never changes once
// both are taken, so a tick placed early and one placed late keep their
// order, and each point's own ticks land on its own nanoseconds: a record
// stays on its side of every kernel event the tracer timed at a point.
// (CLOCK_MONOTONIC is the counter as the kernel scales it, slewed by a few
// parts in a million at most, so between two points the line is exact to
// within how well the pair was read together.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trace::tracing {

class Stamps {
  public:
    // A point: a tick and the nanoseconds read with it, later than every
    // point before. One that is not (the same tick, nanoseconds that went
    // back by the pair's own jitter) is kept from undoing the order.
    void mark(int64_t tick, int64_t ns);
    // Both clocks read now, as close together as the machine lets.
    void mark_now();
    // The nanoseconds of a tick; 0 stays 0 (a record's "no time"). A tick
    // past the last point (no hand-over took a point after it) goes on at
    // the last line's rate; one before the first, at the first's; with a
    // single point there is no rate, and every tick is placed at it.
    int64_t ns_of(int64_t tick) const;
    bool empty() const { return points_.empty(); }

  private:
    struct Point {
        int64_t tick, ns;
    };
    std::vector<Point> points_;
    mutable size_t hint_ = 1; // the line the last tick was placed on
};

} // namespace trace::tracing
