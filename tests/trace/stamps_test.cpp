// The interposing library's clock ticks placed on the tracer's clock by the
// points the tracer takes of both: on hand-made points (exact at each
// point, straight between two, in order however late a point comes, never
// undone by a pair read out of step), and on this machine's own clocks.
#include "record/stamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

using trace::tracing::Stamps;

struct Case {
    const char *name;
    std::vector<std::pair<int64_t, int64_t>> points; // tick, ns
    std::vector<std::pair<int64_t, int64_t>> placed; // tick, the ns it must get
};

const Case cases[] = {
    // Two ticks a nanosecond, from tick 1,000 at 5,000 ns.
    {"on the line",
     {{1000, 5000}, {3000, 6000}},
     {{1000, 5000}, {3000, 6000}, {2000, 5500}, {1001, 5000}, {2999, 5999}}},
    // Each line its own rate: 1 ns a tick, then 4.
    {"each line its own rate",
     {{10, 100}, {110, 200}, {210, 600}},
     {{60, 150}, {110, 200}, {160, 400}, {210, 600}}},
    // Past the last point at the last line's rate, before the first at the
    // first's.
    {"past either end", {{100, 1000}, {200, 2000}}, {{250, 2500}, {50, 500}}},
    // A record's "no time" is no time on either clock.
    {"no time", {{100, 1000}, {200, 2000}}, {{0, 0}}},
    // One point: no rate to go by.
    {"one point", {{100, 1000}}, {{100, 1000}, {150, 1000}}},
    // A pair whose nanoseconds went back (read out of step) is held at the
    // last point's; one whose tick did not move on is left out.
    {"a pair out of step",
     {{100, 1000}, {200, 990}, {200, 5000}, {300, 1990}},
     {{150, 1000}, {200, 1000}, {250, 1495}}},
};

class Placing : public ::testing::TestWithParam<Case> {};

TEST_P(Placing, PutsEachTickWhereThePointsSay) {
    const Case &c = GetParam();
    Stamps s;
    for (auto [tick, ns] : c.points)
        s.mark(tick, ns);
    for (auto [tick, ns] : c.placed)
        EXPECT_EQ(s.ns_of(tick), ns) << "tick " << tick;
}

INSTANTIATE_TEST_SUITE_P(Points, Placing, ::testing::ValuesIn(cases), [](const auto &info) {
    std::string name = info.param.name;
    for (char &ch : name)
        if (ch == ' ')
            ch = '_';
    return name;
});

// A tick placed while it was past the last point, or before later points
// came, keeps its place against every tick placed after those points came:
// ticks placed in any order and at any time keep the order they were made
// in.
TEST(Placing, KeepsTheOrderOfTicksPlacedAtAnyTime) {
    Stamps s;
    s.mark(1000, 1000);
    s.mark(2000, 1500);
    std::vector<std::pair<int64_t, int64_t>> early; // tick, ns then
    for (int64_t tick = 1000; tick <= 2000; tick += 37)
        early.emplace_back(tick, s.ns_of(tick));
    // Later points, at other rates, and ticks placed among them.
    s.mark(2600, 4000);
    s.mark(3000, 4100);
    for (auto [tick, ns] : early)
        EXPECT_EQ(s.ns_of(tick), ns) << "tick " << tick << " moved when later points came";
    int64_t last = 0;
    for (int64_t tick = 1000; tick <= 3000; tick += 13) {
        int64_t ns = s.ns_of(tick);
        EXPECT_GE(ns, last) << "tick " << tick;
        last = ns;
    }
    // Ticks placed out of order, as records of many threads are, land on
    // the same line as in order.
    EXPECT_EQ(s.ns_of(2800), 4050);
    EXPECT_EQ(s.ns_of(1500), 1250);
    EXPECT_EQ(s.ns_of(2800), 4050);
}

#if defined(__x86_64__)
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// On this machine's clocks: a tick read between two readings of
// CLOCK_MONOTONIC, with points taken around all three, is placed between
// the two readings (to within the microsecond that reading a pair may be
// out by).
TEST(Placing, PutsThisMachinesTicksBetweenTheNanosecondsAroundThem) {
    Stamps s;
    s.mark_now();
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> reads;
    for (int i = 0; i < 200; ++i) {
        int64_t before = monotonic_ns();
        _mm_lfence();
        auto tick = static_cast<int64_t>(__rdtsc());
        _mm_lfence();
        int64_t after = monotonic_ns();
        reads.push_back({tick, {before, after}});
        if (i % 50 == 0)
            s.mark_now();
    }
    s.mark_now();
    for (auto [tick, around] : reads) {
        int64_t ns = s.ns_of(tick);
        EXPECT_GE(ns, around.first - 1000) << "tick " << tick;
        EXPECT_LE(ns, around.second + 1000) << "tick " << tick;
    }
}
#endif

} // namespace
