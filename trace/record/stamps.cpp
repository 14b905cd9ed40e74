// Ticks to nanoseconds by the points the tracer took (stamps.h).
#include "stamps.h"

#include <algorithm>
#include <ctime>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace trace::tracing {

namespace {

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

void Stamps::mark(int64_t tick, int64_t ns) {
    if (!points_.empty()) {
        const Point &last = points_.back();
        if (tick <= last.tick)
            return;
        ns = std::max(ns, last.ns);
    }
    points_.push_back({tick, ns});
}

void Stamps::mark_now() {
#if defined(__x86_64__)
    // The tick between two readings of the nanoseconds, on a fenced read as
    // the library's; of three tries, the one read closest together.
    int64_t best_gap = INT64_MAX, tick = 0, ns = 0;
    for (int i = 0; i < 3; ++i) {
        int64_t before = monotonic_ns();
        _mm_lfence();
        auto t = static_cast<int64_t>(__rdtsc());
        _mm_lfence();
        int64_t after = monotonic_ns();
        if (after - before < best_gap) {
            best_gap = after - before;
            tick = t;
            ns = before + (after - before) / 2;
        }
    }
    mark(tick, ns);
#endif
}

int64_t Stamps::ns_of(int64_t tick) const {
    if (tick == 0 || points_.empty())
        return 0;
    if (points_.size() == 1)
        return points_.front().ns; // no rate to go by: placed at the point
    // A thread's records come in the order they were made, so each tick is
    // most often on the line of the one before, or a little after it.
    size_t hi = std::clamp<size_t>(hint_, 1, points_.size() - 1);
    for (int step = 0; step < 4 && tick > points_[hi].tick && hi + 1 < points_.size(); ++step)
        ++hi;
    if (tick < points_[hi - 1].tick || (tick > points_[hi].tick && hi + 1 < points_.size())) {
        auto it = std::lower_bound(points_.begin(), points_.end(), tick,
                                   [](const Point &p, int64_t v) { return p.tick < v; });
        hi = std::clamp<size_t>(static_cast<size_t>(it - points_.begin()), 1, points_.size() - 1);
    }
    hint_ = hi;
    const Point &a = points_[hi - 1], &b = points_[hi];
    double rate = static_cast<double>(b.ns - a.ns) / static_cast<double>(b.tick - a.tick);
    return a.ns + static_cast<int64_t>(static_cast<double>(tick - a.tick) * rate);
}

} // namespace trace::tracing
