// The least that a tracer stopping where tracetree stops can cost a run:
// the same seccomp filter (the tracer's own object), the same ptrace
// events (forks, vforks, clones, execs, exits), every call the filter
// stops followed to its end as tracetree follows the ones whose result it
// tells (all but an exec), every signal handed on, and nothing read, kept
// or written. What tracetree costs above this is its own work. (No job
// control: a stop signal is handed on, and the stop it makes let go.)
//
//   stoponly PROGRAM [ARG]...
#include "record/syscalls.h"

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: stoponly PROGRAM [ARG]...\n");
        return 2;
    }
    pid_t child = fork();
    if (child == 0) {
        // Stopped until the tracer has set its options: a call the filter
        // stops before then fails.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (!trace::install_filter())
            _exit(126);
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    int st = 0;
    waitpid(child, &st, 0);
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT |
                   PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void *>(options));
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    int status = 0;
    for (;;) {
        pid_t tid = waitpid(-1, &st, __WALL);
        if (tid < 0)
            break; // no task left
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (tid == child)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st);
        int event = st >> 16;
        long request = PTRACE_CONT;
        long give = 0;
        if (event == PTRACE_EVENT_SECCOMP) {
            __ptrace_syscall_info info{};
            ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void *>(sizeof info), &info);
            trace::Call call = trace::call_of(info.arch, info.seccomp.nr);
            if (call != trace::Call::execve && call != trace::Call::execveat)
                request = PTRACE_SYSCALL;
        } else if (event == 0 && sig != (SIGTRAP | 0x80) && sig != SIGSTOP) {
            give = sig; // a signal on its way: handed on (a SIGSTOP is a new task's first stop)
        }
        ptrace(static_cast<__ptrace_request>(request), tid, nullptr,
               reinterpret_cast<void *>(give));
    }
    return status;
}
