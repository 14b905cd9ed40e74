// The filter and the system call table (see syscalls.h).
#include "syscalls.h"

#include "probe/probe.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace trace {

namespace {

// How a call is stopped: always, only on descriptors 0 to 2 (its first
// argument), or only when its first argument is the probe's marker.
enum class When { always, low_fd, marker };

struct Entry {
    uint32_t nr;
    Call call;
    When when;
};

const Entry entries64[] = {
    {0, Call::read, When::low_fd},
    {1, Call::write, When::always},
    {3, Call::close, When::low_fd},
    {32, Call::dup, When::always},
    {33, Call::dup2, When::always},
    {292, Call::dup3, When::always},
    {22, Call::pipe, When::always},
    {293, Call::pipe2, When::always},
    {61, Call::wait4, When::always},
    {247, Call::waitid, When::always},
    {62, Call::kill, When::always},
    {200, Call::tkill, When::always},
    {234, Call::tgkill, When::always},
    {424, Call::pidfd_send_signal, When::always},
    {129, Call::rt_sigqueueinfo, When::always},
    {297, Call::rt_tgsigqueueinfo, When::always},
    {59, Call::execve, When::always},
    {322, Call::execveat, When::always},
    {35, Call::nanosleep, When::always},
    {230, Call::clock_nanosleep, When::always},
    {34, Call::pause, When::always},
    {130, Call::rt_sigsuspend, When::always},
    {128, Call::rt_sigtimedwait, When::always},
    {53, Call::socketpair, When::always},
    {133, Call::mknod, When::always},
    {259, Call::mknodat, When::always},
    {219, Call::restart_syscall, When::always},
    {157, Call::marker, When::marker},
};

const Entry entries32[] = {
    {3, Call::read, When::low_fd},
    {4, Call::write, When::always},
    {6, Call::close, When::low_fd},
    {41, Call::dup, When::always},
    {63, Call::dup2, When::always},
    {330, Call::dup3, When::always},
    {42, Call::pipe, When::always},
    {331, Call::pipe2, When::always},
    {114, Call::wait4, When::always},
    {7, Call::waitpid, When::always},
    {284, Call::waitid, When::always},
    {37, Call::kill, When::always},
    {238, Call::tkill, When::always},
    {270, Call::tgkill, When::always},
    {424, Call::pidfd_send_signal, When::always},
    {178, Call::rt_sigqueueinfo, When::always},
    {335, Call::rt_tgsigqueueinfo, When::always},
    {11, Call::execve, When::always},
    {358, Call::execveat, When::always},
    {162, Call::nanosleep, When::always},
    {267, Call::clock_nanosleep, When::always},
    {407, Call::clock_nanosleep_time64, When::always},
    {29, Call::pause, When::always},
    {179, Call::rt_sigsuspend, When::always},
    {177, Call::rt_sigtimedwait, When::always},
    {421, Call::rt_sigtimedwait_time64, When::always},
    {360, Call::socketpair, When::always},
    {14, Call::mknod, When::always},
    {297, Call::mknodat, When::always},
    {0, Call::restart_syscall, When::always},
    {172, Call::marker, When::marker},
};

template <size_t N> Call find(const Entry (&table)[N], uint64_t nr) {
    for (const auto &e : table)
        if (e.nr == nr)
            return e.call;
    return Call::other;
}

sock_filter stmt(uint16_t code, uint32_t k) {
    return {code, 0, 0, k};
}
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return {code, jt, jf, k};
}

// What one call's test does once its number has matched: stop it, or look
// at its first argument first. Ends in a return either way.
std::vector<sock_filter> body_of(const Entry &e) {
    const uint32_t arg0 = offsetof(seccomp_data, args[0]); // its low half on x86
    switch (e.when) {
    case When::always:
        return {stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE)};
    case When::low_fd:
        return {stmt(BPF_LD | BPF_W | BPF_ABS, arg0), jump(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1),
                stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW), stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE)};
    case When::marker:
        return {stmt(BPF_LD | BPF_W | BPF_ABS, arg0),
                jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(probe::marker), 0, 1),
                stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE), stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    }
    return {stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
}

void append(std::vector<sock_filter> &to, const std::vector<sock_filter> &what) {
    to.insert(to.end(), what.begin(), what.end());
}

// The tests for the calls sorted[lo, hi), with the number loaded: a few
// are tried one after another, more are halved by one comparison, so that
// no number passes more than a handful of tests. Besides every call that
// the program makes, the kernel runs the filter for every number of both
// word sizes when it is put on (to learn which numbers it may let through
// without running it again), and a test per call in one long chain made
// that cost a quarter of a millisecond at every traced start.
std::vector<sock_filter> search(const std::vector<Entry> &sorted, size_t lo, size_t hi) {
    std::vector<sock_filter> out;
    if (hi - lo <= 3) {
        for (size_t i = lo; i < hi; ++i) {
            auto body = body_of(sorted[i]);
            out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, sorted[i].nr, 0,
                               static_cast<uint8_t>(body.size())));
            append(out, body);
        }
        out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        return out;
    }
    size_t mid = lo + (hi - lo) / 2;
    auto below = search(sorted, lo, mid), above = search(sorted, mid, hi);
    // Jump offsets are one byte: a table this small stays well within it.
    out.push_back(
        jump(BPF_JMP | BPF_JGE | BPF_K, sorted[mid].nr, static_cast<uint8_t>(below.size()), 0));
    append(out, below);
    append(out, above);
    return out;
}

// One architecture's part: load the number, then search the table for it.
template <size_t N> std::vector<sock_filter> block(const Entry (&table)[N]) {
    std::vector<Entry> sorted(std::begin(table), std::end(table));
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry &a, const Entry &b) { return a.nr < b.nr; });
    std::vector<sock_filter> out{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    append(out, search(sorted, 0, sorted.size()));
    return out;
}

} // namespace

Call call_of(uint32_t arch, uint64_t nr) {
    if (arch == AUDIT_ARCH_X86_64)
        return find(entries64, nr);
    if (arch == AUDIT_ARCH_I386)
        return find(entries32, nr);
    return Call::other;
}

std::vector<sock_filter> filter_program() {
    auto b64 = block(entries64), b32 = block(entries32);
    std::vector<sock_filter> prog{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
    prog.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, static_cast<uint8_t>(b64.size())));
    append(prog, b64);
    prog.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, static_cast<uint8_t>(b32.size())));
    append(prog, b32);
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return prog;
}

bool install_filter() {
    auto prog = filter_program();
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

} // namespace trace
