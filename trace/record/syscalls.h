// The system calls tracetree stops at, by name on both word sizes, and the
// seccomp filter that stops exactly those and lets every other call run on
// without the tracer hearing of it.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace trace {

enum class Call {
    other,
    read,
    write,
    close,
    dup,
    dup2,
    dup3,
    pipe,
    pipe2,
    wait4,
    waitpid, // 32-bit only
    waitid,
    kill,
    tkill,
    tgkill,
    pidfd_send_signal,
    rt_sigqueueinfo,
    rt_tgsigqueueinfo,
    execve,
    execveat,
    // Sleeps and waits for a signal (tracer_sleeps.cpp)
    nanosleep,
    clock_nanosleep,
    clock_nanosleep_time64, // 32-bit only: its times are 64-bit
    pause,
    rt_sigsuspend,
    rt_sigtimedwait,
    rt_sigtimedwait_time64, // 32-bit only
    socketpair,             // (tracer_sockets.cpp)
    mknod,                  // a named pipe made (mkfifo)
    mknodat,
    restart_syscall, // a sleep going on after a signal that ran no handler
    marker,          // a record from the interposing library (see probe.h)
};

// The call that system call number nr is on architecture arch (an
// AUDIT_ARCH_ value, as PTRACE_GET_SYSCALL_INFO gives it).
Call call_of(uint32_t arch, uint64_t nr);

// The filter as it is put on: a program of classic BPF over seccomp_data.
std::vector<sock_filter> filter_program();

// Puts the filter on the calling thread, for it and every task it starts
// (the filter cannot be taken off again). Reads and closes stop only on
// descriptors 0 to 2: those of the other descriptors that matter come from
// the interposing library, and a listing's hundreds of reads of /proc files
// stop nowhere. Returns false with errno set when the kernel refuses.
bool install_filter();

} // namespace trace
