// The seccomp filter, run here on a small interpreter of the few classic
// BPF instructions it is made of, for every call number of both word sizes:
// it must stop exactly the calls that the tracer names (reads and closes
// only on descriptors 0 to 2, prctl only with the library's marker) and let
// every other call run on. The live runs show the stops that happen; this
// shows that none is missing or extra for calls that no run makes.
#include "probe/probe.h"
#include "record/syscalls.h"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the kernel would do with the program on this call, or nothing when
// the program leaves its bounds or uses an instruction outside its subset.
std::optional<uint32_t> run(const std::vector<sock_filter> &prog, const seccomp_data &d) {
    uint32_t acc = 0;
    for (size_t pc = 0; pc < prog.size(); ++pc) {
        const sock_filter &op = prog[pc];
        switch (op.code) {
        case BPF_LD | BPF_W | BPF_ABS: {
            if (op.k + sizeof acc > sizeof d)
                return std::nullopt;
            std::memcpy(&acc, reinterpret_cast<const char *>(&d) + op.k, sizeof acc);
            break;
        }
        case BPF_JMP | BPF_JEQ | BPF_K:
            pc += acc == op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGT | BPF_K:
            pc += acc > op.k ? op.jt : op.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            pc += acc >= op.k ? op.jt : op.jf;
            break;
        case BPF_RET | BPF_K:
            return op.k;
        default:
            return std::nullopt;
        }
    }
    return std::nullopt; // ran off its end
}

struct Arch {
    const char *name;
    uint32_t audit;
    uint32_t prctl_nr;
};

class Filter : public testing::TestWithParam<Arch> {};

TEST_P(Filter, StopsExactlyTheCallsTheTracerReads) {
    const Arch arch = GetParam();
    const auto prog = trace::filter_program();
    ASSERT_LT(prog.size(), 4096U) << "longer than the kernel takes";
    std::string wrong;
    for (uint32_t nr = 0; nr < 1024; ++nr) {
        const trace::Call call = trace::call_of(arch.audit, nr);
        for (uint64_t arg0 : {0UL, 1UL, 2UL, 3UL, 200UL, probe::marker}) {
            seccomp_data d{};
            d.nr = static_cast<int>(nr);
            d.arch = arch.audit;
            d.args[0] = arg0;
            bool stop = false;
            if (call == trace::Call::read || call == trace::Call::close)
                stop = arg0 <= 2;
            else if (call == trace::Call::marker)
                stop = arg0 == probe::marker;
            else
                stop = call != trace::Call::other;
            const auto got = run(prog, d);
            const std::optional<uint32_t> want = stop ? SECCOMP_RET_TRACE : SECCOMP_RET_ALLOW;
            if (got != want)
                wrong += "  call " + std::to_string(nr) + " with first argument " +
                         std::to_string(arg0) + ": " +
                         (got ? (*got == SECCOMP_RET_TRACE ? "stops" : "runs on") : "no verdict") +
                         "\n";
        }
    }
    EXPECT_EQ(wrong, "") << arch.name << ", wrongly decided:\n" << wrong;
    // The numbers that the table names are really there: a filter that
    // stops nothing would pass the loop above if call_of were empty too.
    EXPECT_EQ(trace::call_of(arch.audit, arch.prctl_nr), trace::Call::marker);
}

INSTANTIATE_TEST_SUITE_P(BothWordSizes, Filter,
                         testing::Values(Arch{"x86-64", AUDIT_ARCH_X86_64, 157},
                                         Arch{"i386", AUDIT_ARCH_I386, 172}),
                         [](const auto &info) {
                             return std::string(info.param.name) == "i386" ? std::string("i386")
                                                                           : std::string("x86_64");
                         });

TEST(FilterOtherArch, LetsEveryCallRunOn) {
    const auto prog = trace::filter_program();
    for (uint32_t nr : {0U, 1U, 59U, 157U}) {
        seccomp_data d{};
        d.nr = static_cast<int>(nr);
        d.arch = AUDIT_ARCH_AARCH64;
        EXPECT_EQ(run(prog, d), std::optional<uint32_t>(SECCOMP_RET_ALLOW)) << "call " << nr;
    }
}

} // namespace

namespace {

// The sleeps and waits for a signal stop in every process, by number: a
// table that lost one would pass the check above as well.
TEST(FilterSleeps, SleepsAndSignalWaitsStopOnBothWordSizes) {
    struct Case {
        uint32_t arch;
        uint32_t nr;
        trace::Call call;
    };
    const Case cases[] = {
        {AUDIT_ARCH_X86_64, 35, trace::Call::nanosleep},
        {AUDIT_ARCH_X86_64, 230, trace::Call::clock_nanosleep},
        {AUDIT_ARCH_X86_64, 34, trace::Call::pause},
        {AUDIT_ARCH_X86_64, 130, trace::Call::rt_sigsuspend},
        {AUDIT_ARCH_X86_64, 128, trace::Call::rt_sigtimedwait},
        {AUDIT_ARCH_I386, 162, trace::Call::nanosleep},
        {AUDIT_ARCH_I386, 267, trace::Call::clock_nanosleep},
        {AUDIT_ARCH_I386, 407, trace::Call::clock_nanosleep_time64},
        {AUDIT_ARCH_I386, 29, trace::Call::pause},
        {AUDIT_ARCH_I386, 179, trace::Call::rt_sigsuspend},
        {AUDIT_ARCH_I386, 177, trace::Call::rt_sigtimedwait},
        {AUDIT_ARCH_I386, 421, trace::Call::rt_sigtimedwait_time64},
        {AUDIT_ARCH_X86_64, 53, trace::Call::socketpair},
        {AUDIT_ARCH_I386, 360, trace::Call::socketpair},
        {AUDIT_ARCH_X86_64, 133, trace::Call::mknod},
        {AUDIT_ARCH_X86_64, 259, trace::Call::mknodat},
        {AUDIT_ARCH_I386, 14, trace::Call::mknod},
        {AUDIT_ARCH_I386, 297, trace::Call::mknodat},
        {AUDIT_ARCH_X86_64, 219, trace::Call::restart_syscall},
        {AUDIT_ARCH_I386, 0, trace::Call::restart_syscall},
    };
    const auto prog = trace::filter_program();
    for (const auto &c : cases) {
        EXPECT_EQ(trace::call_of(c.arch, c.nr), c.call) << c.nr;
        seccomp_data d{};
        d.nr = static_cast<int>(c.nr);
        d.arch = c.arch;
        EXPECT_EQ(run(prog, d), std::optional<uint32_t>(SECCOMP_RET_TRACE)) << c.nr;
    }
}

} // namespace
