// Test-only preload library: loaded into a program of the suite through
// LD_PRELOAD by the harness, it stands between the program and a few libc
// calls so that a test can
//   - make one chosen call fail, in one chosen process of the tree,
//   - scale every sleep() (stress runs),
//   - record every call it sees, with process, thread, result and time,
//   - bound the number of forks of the whole tree,
//   - shift time() so that seeded runs differ.
//
// A process is named by its path of fork positions: "0" is the starting
// process, "0.2" the child of its second fork, "0.2.1" the child of that
// child's first fork. Counts of calls are per process and start at 1.
//
// The settings come from HARNESS_* variables, read once when the library is
// loaded; the library then removes them and LD_PRELOAD from the environment,
// so that a program started by exec (the shell, ps, grep, killer) runs
// untouched. Forked children keep the library and its settings: they are
// copies of the program's memory.
//
// Records go out with raw system calls on a descriptor far above the
// program's own, marked close-on-exec, so that neither the program's
// descriptor numbers nor the recorded calls themselves are disturbed.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

enum call_class { c_fork, c_pipe, c_close, c_dup, c_read, c_write, c_exec, c_thread, c_count };
const char *const class_names[c_count] = {"fork", "pipe",  "close", "dup",
                                          "read", "write", "exec",  "pthread_create"};

struct fault {
    char process[96];
    int call;
    int occurrence;
    int error;
};

constexpr int max_faults = 16;
fault faults[max_faults];
int fault_count;
double sleep_scale = 1.0;
long time_offset;
int fork_limit;
int *forks_made; // shared by the whole tree (MAP_SHARED page)
int record_fd = -1;

char path[256] = "0";
int counts[c_count];

template <typename F> F real(F &slot, const char *name) {
    if (!slot)
        slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    return slot;
}

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void record(long long t, const char *name, long result, int err, bool injected, const char *fmt,
            ...) {
    if (record_fd < 0)
        return;
    char args[768];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(args, sizeof args, fmt, ap);
    va_end(ap);
    // Tabs and newlines in the arguments would break the record's lines.
    for (char *p = args; *p; ++p)
        if (*p == '\t' || *p == '\n')
            *p = ' ';
    char line[1200];
    int n = snprintf(line, sizeof line, "%lld\t%ld\t%ld\t%s\t%s\t%ld\t%d\t%d\t%s\n", t,
                     static_cast<long>(syscall(SYS_getpid)), static_cast<long>(syscall(SYS_gettid)),
                     path, name, result, err, injected ? 1 : 0, args);
    if (n > static_cast<int>(sizeof line) - 1)
        n = sizeof line - 1;
    // One write per line on an O_APPEND descriptor: lines of concurrent
    // processes never mix.
    syscall(SYS_write, record_fd, line, n);
}

// Counts this call and tells whether it is the one to fail, and with what.
int injected_error(call_class c) {
    int n = __atomic_add_fetch(&counts[c], 1, __ATOMIC_RELAXED);
    for (int i = 0; i < fault_count; ++i) {
        const fault &f = faults[i];
        if (f.call == c && f.occurrence == n &&
            (strcmp(f.process, "*") == 0 || strcmp(f.process, path) == 0))
            return f.error;
    }
    return 0;
}

void parse_faults(const char *list) {
    // "process:call:occurrence:errno" entries separated by ';'
    while (list && *list && fault_count < max_faults) {
        const char *end = strchr(list, ';');
        size_t len = end ? static_cast<size_t>(end - list) : strlen(list);
        char entry[160];
        if (len < sizeof entry) {
            memcpy(entry, list, len);
            entry[len] = 0;
            char *save = nullptr;
            char *proc = strtok_r(entry, ":", &save);
            char *call = strtok_r(nullptr, ":", &save);
            char *occ = strtok_r(nullptr, ":", &save);
            char *err = strtok_r(nullptr, ":", &save);
            if (proc && call && occ && err) {
                fault &f = faults[fault_count];
                f.call = -1;
                for (int c = 0; c < c_count; ++c)
                    if (strcmp(call, class_names[c]) == 0)
                        f.call = c;
                snprintf(f.process, sizeof f.process, "%s", proc);
                f.occurrence = atoi(occ);
                f.error = atoi(err);
                if (f.call >= 0)
                    ++fault_count;
            }
        }
        list = end ? end + 1 : nullptr;
    }
}

// Drops the preload and its settings from an environment block.
bool ours(const char *entry) {
    return strncmp(entry, "LD_PRELOAD=", 11) == 0 || strncmp(entry, "HARNESS_", 8) == 0;
}

__attribute__((constructor)) void setup() {
    parse_faults(getenv("HARNESS_FAULTS"));
    if (const char *s = getenv("HARNESS_SLEEP_SCALE"))
        sleep_scale = strtod(s, nullptr);
    if (const char *s = getenv("HARNESS_TIME_OFFSET"))
        time_offset = strtol(s, nullptr, 10);
    if (const char *s = getenv("HARNESS_FORK_LIMIT"))
        fork_limit = atoi(s);
    if (fork_limit > 0) {
        void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        forks_made = page == MAP_FAILED ? nullptr : static_cast<int *>(page);
    }
    if (const char *s = getenv("HARNESS_RECORD")) {
        int fd =
            static_cast<int>(syscall(SYS_open, s, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
        if (fd >= 0) {
            record_fd = fcntl(fd, F_DUPFD_CLOEXEC, 900);
            syscall(SYS_close, fd);
        }
    }
    // Keep the library out of everything the program starts.
    for (int i = 0; environ && environ[i];) {
        if (ours(environ[i])) {
            for (int j = i; environ[j]; ++j)
                environ[j] = environ[j + 1];
        } else {
            ++i;
        }
    }
}

using fork_fn = pid_t (*)();
using pipe_fn = int (*)(int *);
using close_fn = int (*)(int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using rw_fn = ssize_t (*)(int, void *, size_t);
using wr_fn = ssize_t (*)(int, const void *, size_t);
using execv_fn = int (*)(const char *, char *const *);
using execve_fn = int (*)(const char *, char *const *, char *const *);
using thread_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using sleep_fn = unsigned (*)(unsigned);
using wait_fn = pid_t (*)(int *);
using waitpid_fn = pid_t (*)(pid_t, int *, int);
using mutex_fn = int (*)(pthread_mutex_t *);
using time_fn = time_t (*)(time_t *);
using system_fn = int (*)(const char *);

fork_fn real_fork;
pipe_fn real_pipe;
close_fn real_close;
dup_fn real_dup;
dup2_fn real_dup2;
rw_fn real_read;
wr_fn real_write;
execv_fn real_execv, real_execvp;
execve_fn real_execve;
thread_fn real_thread;
sleep_fn real_sleep;
wait_fn real_wait;
waitpid_fn real_waitpid;
mutex_fn real_lock, real_trylock, real_unlock;
time_fn real_time;
system_fn real_system;

void join_argv(char *out, size_t size, char *const argv[]) {
    size_t used = 0;
    out[0] = 0;
    for (int i = 0; argv && argv[i] && used + 1 < size; ++i) {
        int n = snprintf(out + used, size - used, "%s%s", i ? " " : "", argv[i]);
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
}

// The common path of every exec: count, maybe fail, record, then go.
int do_exec(const char *how, const char *file, char *const argv[], char *const envp[]) {
    long long t = now_ns();
    char args[600];
    join_argv(args, sizeof args, argv);
    if (int e = injected_error(c_exec)) {
        record(t, "exec", -1, e, true, "path=%s argv=%s", file, args);
        errno = e;
        return -1;
    }
    record(t, "exec", 0, 0, false, "path=%s argv=%s", file, args);
    int r;
    if (strcmp(how, "execvp") == 0) {
        r = real(real_execvp, "execvp")(file, argv);
    } else if (envp) {
        // An explicit environment must not carry the preload along either.
        const char *clean[512];
        int n = 0;
        for (int i = 0; envp[i] && n < 511; ++i)
            if (!ours(envp[i]))
                clean[n++] = envp[i];
        clean[n] = nullptr;
        r = real(real_execve, "execve")(file, argv, const_cast<char *const *>(clean));
    } else {
        r = real(real_execv, "execv")(file, argv);
    }
    int e = errno;
    record(now_ns(), "exec-return", r, e, false, "path=%s", file);
    errno = e;
    return r;
}

constexpr int max_args = 128;

// The list form of exec: the arguments up to the null pointer, which the
// va_list is left just past (execle's environment follows it).
void collect_args(const char *first, va_list ap, char **argv) {
    int n = 0;
    const char *a = first;
    while (a && n < max_args - 1) {
        argv[n++] = const_cast<char *>(a);
        a = va_arg(ap, const char *);
    }
    // A list too long for us: skip to its end all the same.
    while (a)
        a = va_arg(ap, const char *);
    argv[n] = nullptr;
}

} // namespace

extern "C" {

pid_t fork() {
    long long t = now_ns();
    int occurrence = __atomic_load_n(&counts[c_fork], __ATOMIC_RELAXED) + 1;
    if (int e = injected_error(c_fork)) {
        record(t, "fork", -1, e, true, "child=%s.%d", path, occurrence);
        errno = e;
        return -1;
    }
    if (forks_made && __atomic_add_fetch(forks_made, 1, __ATOMIC_RELAXED) > fork_limit) {
        record(t, "fork", -1, EAGAIN, true, "child=%s.%d limit=%d", path, occurrence, fork_limit);
        errno = EAGAIN;
        return -1;
    }
    char parent[sizeof path];
    memcpy(parent, path, sizeof path);
    pid_t r = real(real_fork, "fork")();
    int e = errno;
    if (r == 0) {
        snprintf(path, sizeof path, "%s.%d", parent, occurrence);
        for (int &c : counts)
            c = 0;
        record(t, "fork", 0, 0, false, "parent=%s", parent);
    } else {
        record(t, "fork", r, r < 0 ? e : 0, false, "child=%s.%d", parent, occurrence);
    }
    errno = e;
    return r;
}

int pipe(int fds[2]) {
    long long t = now_ns();
    if (int e = injected_error(c_pipe)) {
        record(t, "pipe", -1, e, true, "");
        errno = e;
        return -1;
    }
    int r = real(real_pipe, "pipe")(fds);
    int e = errno;
    record(t, "pipe", r, r < 0 ? e : 0, false, "fds=%d,%d", r == 0 ? fds[0] : -1,
           r == 0 ? fds[1] : -1);
    errno = e;
    return r;
}

int close(int fd) {
    long long t = now_ns();
    if (int e = injected_error(c_close)) {
        record(t, "close", -1, e, true, "fd=%d", fd);
        errno = e;
        return -1;
    }
    int r = real(real_close, "close")(fd);
    int e = errno;
    record(t, "close", r, r < 0 ? e : 0, false, "fd=%d", fd);
    errno = e;
    return r;
}

int dup(int fd) {
    long long t = now_ns();
    if (int e = injected_error(c_dup)) {
        record(t, "dup", -1, e, true, "fd=%d", fd);
        errno = e;
        return -1;
    }
    int r = real(real_dup, "dup")(fd);
    int e = errno;
    record(t, "dup", r, r < 0 ? e : 0, false, "fd=%d", fd);
    errno = e;
    return r;
}

int dup2(int fd, int to) {
    long long t = now_ns();
    if (int e = injected_error(c_dup)) {
        record(t, "dup2", -1, e, true, "fd=%d to=%d", fd, to);
        errno = e;
        return -1;
    }
    int r = real(real_dup2, "dup2")(fd, to);
    int e = errno;
    record(t, "dup2", r, r < 0 ? e : 0, false, "fd=%d to=%d", fd, to);
    errno = e;
    return r;
}

ssize_t read(int fd, void *buf, size_t n) {
    long long t = now_ns();
    if (int e = injected_error(c_read)) {
        record(t, "read", -1, e, true, "fd=%d count=%zu", fd, n);
        errno = e;
        return -1;
    }
    ssize_t r = real(real_read, "read")(fd, buf, n);
    int e = errno;
    record(t, "read", r, r < 0 ? e : 0, false, "fd=%d count=%zu", fd, n);
    errno = e;
    return r;
}

ssize_t write(int fd, const void *buf, size_t n) {
    long long t = now_ns();
    if (int e = injected_error(c_write)) {
        record(t, "write", -1, e, true, "fd=%d count=%zu", fd, n);
        errno = e;
        return -1;
    }
    ssize_t r = real(real_write, "write")(fd, buf, n);
    int e = errno;
    record(t, "write", r, r < 0 ? e : 0, false, "fd=%d count=%zu", fd, n);
    errno = e;
    return r;
}

int execv(const char *file, char *const argv[]) {
    return do_exec("execv", file, argv, nullptr);
}
int execvp(const char *file, char *const argv[]) {
    return do_exec("execvp", file, argv, nullptr);
}
int execve(const char *file, char *const argv[], char *const envp[]) {
    return do_exec("execve", file, argv, envp);
}

int execl(const char *file, const char *arg, ...) {
    char *argv[max_args];
    va_list ap;
    va_start(ap, arg);
    collect_args(arg, ap, argv);
    va_end(ap);
    return do_exec("execv", file, argv, nullptr);
}

int execlp(const char *file, const char *arg, ...) {
    char *argv[max_args];
    va_list ap;
    va_start(ap, arg);
    collect_args(arg, ap, argv);
    va_end(ap);
    return do_exec("execvp", file, argv, nullptr);
}

int execle(const char *file, const char *arg, ...) {
    char *argv[max_args];
    va_list ap;
    va_start(ap, arg);
    collect_args(arg, ap, argv);
    char *const *envp = va_arg(ap, char *const *);
    va_end(ap);
    return do_exec("execve", file, argv, envp);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                   void *arg) {
    long long t = now_ns();
    if (int e = injected_error(c_thread)) {
        record(t, "pthread_create", e, e, true, "");
        return e;
    }
    int r = real(real_thread, "pthread_create")(thread, attr, start, arg);
    record(t, "pthread_create", r, r, false, "thread=0x%lx",
           r == 0 ? static_cast<unsigned long>(*thread) : 0UL);
    return r;
}

unsigned sleep(unsigned seconds) {
    long long t = now_ns();
    record(t, "sleep", 0, 0, false, "seconds=%u", seconds);
    if (sleep_scale == 1.0)
        return real(real_sleep, "sleep")(seconds);
    double s = seconds * sleep_scale;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(s);
    ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep is a cancellation point, as sleep is: a scaled sleep can be
    // cancelled just like the real one.
    nanosleep(&ts, nullptr);
    return 0;
}

pid_t wait(int *status) {
    long long t = now_ns();
    int st = 0;
    pid_t r = real(real_wait, "wait")(&st);
    int e = errno;
    if (status)
        *status = st;
    record(t, "wait", r, r < 0 ? e : 0, false, "status=0x%x end=%lld", r < 0 ? 0 : st, now_ns());
    errno = e;
    return r;
}

pid_t waitpid(pid_t pid, int *status, int options) {
    long long t = now_ns();
    int st = 0;
    pid_t r = real(real_waitpid, "waitpid")(pid, &st, options);
    int e = errno;
    if (status)
        *status = st;
    record(t, "waitpid", r, r < 0 ? e : 0, false, "pid=%d status=0x%x end=%lld", pid,
           r <= 0 ? 0 : st, now_ns());
    errno = e;
    return r;
}

int pthread_mutex_lock(pthread_mutex_t *m) {
    long long t = now_ns();
    int r = real(real_lock, "pthread_mutex_lock")(m);
    record(t, "pthread_mutex_lock", r, r, false, "mutex=%p end=%lld", static_cast<void *>(m),
           now_ns());
    return r;
}

int pthread_mutex_trylock(pthread_mutex_t *m) {
    long long t = now_ns();
    int r = real(real_trylock, "pthread_mutex_trylock")(m);
    record(t, "pthread_mutex_trylock", r, r, false, "mutex=%p", static_cast<void *>(m));
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t *m) {
    long long t = now_ns();
    int r = real(real_unlock, "pthread_mutex_unlock")(m);
    record(t, "pthread_mutex_unlock", r, r, false, "mutex=%p", static_cast<void *>(m));
    return r;
}

time_t time(time_t *out) {
    time_t r = real(real_time, "time")(nullptr) + time_offset;
    if (out)
        *out = r;
    return r;
}

int system(const char *command) {
    long long t = now_ns();
    int r = real(real_system, "system")(command);
    int e = errno;
    record(t, "system", r, r < 0 ? e : 0, false, "end=%lld cmd=%s", now_ns(),
           command ? command : "(null)");
    errno = e;
    return r;
}

} // extern "C"
