// The stack budget of recursion over caller data.
#pragma once

#include "core/errors.hpp"

#include <cstdint>

namespace vandra {

// The lowest stack address this thread may reach before recursion over
// caller data stops; UINTPTR_MAX until the thread's bounds are read.  The
// initial-exec model keeps the read a single load in a shared library.
extern thread_local uintptr_t stack_floor __attribute__((tls_model("initial-exec")));

// Reads the running thread's stack bounds into stack_floor; raises
// RecursionError (and returns false) when `sp` is already below it.
bool stack_check_slow(uintptr_t sp, const char* where);

// Guards recursion over caller data: deep or cyclic input raises
// RecursionError instead of exhausting the C stack.  Our frames are larger
// than the interpreter's and threads may have small stacks, so the guard
// checks the stack actually left as well as the interpreter's count.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
        uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (sp < stack_floor) [[unlikely]] {
            if (!stack_check_slow(sp, where)) {
                Py_LeaveRecursiveCall();
                throw_error();
            }
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace vandra
