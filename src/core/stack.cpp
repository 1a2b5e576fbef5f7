#include "core/stack.hpp"

#include <pthread.h>

namespace vandra {

thread_local uintptr_t stack_floor __attribute__((tls_model("initial-exec"))) = UINTPTR_MAX;

namespace {

// What is left below the floor: room for raising the error, for the
// interpreter's own frames under a callback, and for C library calls.
uintptr_t stack_margin(uintptr_t size) {
    uintptr_t margin = size / 4;
    if (margin < 64 * 1024) margin = 64 * 1024;
    if (margin > 512 * 1024) margin = 512 * 1024;
    return margin;
}

}  // namespace

bool stack_check_slow(uintptr_t sp, const char* where) {
    if (stack_floor == UINTPTR_MAX) {
        // Unknown bounds leave only the interpreter's count in force.
        uintptr_t floor = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
                uintptr_t low = reinterpret_cast<uintptr_t>(base);
                uintptr_t margin = stack_margin(size);
                // The main thread's reported size is its limit, not what is
                // mapped; its low end still bounds where it can grow.
                if (sp > low && sp - low > margin) floor = low + margin;
            }
            pthread_attr_destroy(&attr);
        }
        stack_floor = floor;
        if (sp >= floor) return true;
    }
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where ? where : "");
    return false;
}

}  // namespace vandra
