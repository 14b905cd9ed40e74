// Linked into every program of a sanitized build: the runtimes read these
// settings at start-up, so a program reports the same way however it is
// started (by the suite's harness, under CTest, or by hand).
//
// verify_asan_link_order=0: the test suite's preload libraries come before
// the AddressSanitizer runtime in the load order. abort_on_error and
// halt_on_error: any report ends the program, so a test sees a failure.
// allocator_may_return_null: a program's own failure path for an allocation
// too large is what it shows, not the runtime's abort.
extern "C" const char *__asan_default_options() {
    return "verify_asan_link_order=0:detect_leaks=1:abort_on_error=1:allocator_may_return_null=1";
}

extern "C" const char *__ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}
