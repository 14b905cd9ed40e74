// The filter and the system call table (see syscalls.h).
#include "syscalls.h"

#include "probe.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <vector>

namespace trace {

namespace {

// How a call is stopped: always, only on descriptors 0 to 2 (its first
// argument), or only when its first argument is the probe's marker.
enum class When { always, low_fd, marker };

// Both the filter and call_of() read these rows, so a call that is stopped can be named from the
// same row. If a number occurred twice, both would use the first.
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
    {157, Call::marker, When::marker},
};

// The same number means another call here: 3 is read in this table but close in the 64-bit one, so
// the architecture must be settled before any lookup.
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
    {172, Call::marker, When::marker},
};

// The number is compared at its full 64 bits, so a large one can't match a row through its low
// half.
template <size_t N> Call find(const Entry (&table)[N], uint64_t nr) {
    for (const auto &e : table)
        if (e.nr == nr)
            return e.call;
    return Call::other;
}

sock_filter stmt(uint16_t code, uint32_t k) {
    return {code, 0, 0, k};
}
// jt and jf count the instructions to skip after this one: 0 goes on to the next, and 255 is the
// farthest reach.
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
    return {code, jt, jf, k};
}

// One architecture's part: load the number, then one test per call, each
// ending in a return, so that a test that does not match falls through to
// the next with the number still loaded.
template <size_t N> std::vector<sock_filter> block(const Entry (&table)[N]) {
    const uint32_t arg0 = offsetof(seccomp_data, args[0]); // its low half on x86
    std::vector<sock_filter> out{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    for (const auto &e : table) {
        std::vector<sock_filter> body;
        if (e.when == When::always) {
            body = {stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE)};
        } else if (e.when == When::low_fd) {
            // Descriptor 5 is above 2, skips nothing and is allowed; descriptor 1 skips one
            // instruction and is traced. The test is unsigned, so -1 counts as a large number and
            // is allowed.
            body = {stmt(BPF_LD | BPF_W | BPF_ABS, arg0), jump(BPF_JMP | BPF_JGT | BPF_K, 2, 0, 1),
                    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                    stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE)};
        } else {
            // This load overwrites the call number, which is harmless because both outcomes
            // return.
            body = {stmt(BPF_LD | BPF_W | BPF_ABS, arg0),
                    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(probe::marker), 0, 1),
                    stmt(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
                    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        }
        // A mismatch skips the whole body: 1 instruction for a call that is always stopped, 4 for
        // the other two kinds.
        out.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, e.nr, 0, static_cast<uint8_t>(body.size())));
        out.insert(out.end(), body.begin(), body.end());
    }
    // Without this return, an unlisted call would run on into whatever follows the block.
    out.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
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

// Call this once a tracer is attached: a traced call without one fails with ENOSYS. The filter
// outlives exec and passes to children, so one installation covers the whole run.
bool install_filter() {
    auto b64 = block(entries64), b32 = block(entries32);
    std::vector<sock_filter> prog{stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch))};
    // The skip must fit in 8 bits. This block has 49 instructions: 16 rows of 2, 3 rows of 5, the
    // load and the final return.
    prog.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, static_cast<uint8_t>(b64.size())));
    prog.insert(prog.end(), b64.begin(), b64.end());
    // The architecture is still loaded here, since the jump above passed over the block that would
    // have replaced it.
    prog.push_back(
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 0, static_cast<uint8_t>(b32.size())));
    prog.insert(prog.end(), b32.begin(), b32.end());
    prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // The kernel demands this of an unprivileged process before it accepts a filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

} // namespace trace
