// Errors across the C++/Python boundary: C++ exceptions carry a pending
// Python error, one guard at every entry point turns them back, and the
// raise helpers give an exception its cause or context as a `raise`
// statement would.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace vandra {

namespace py = pybind11;

// Throws the pending Python error as a C++ exception.
[[noreturn]] void throw_error();

// Checks a new reference returned by the C API; throws the pending error on
// NULL, otherwise takes ownership.
inline py::object steal(PyObject* ref) {
    if (!ref) throw_error();
    return py::reinterpret_steal<py::object>(ref);
}

// Checks a borrowed reference returned by the C API.
inline py::handle borrowed(PyObject* ref) {
    if (!ref) throw_error();
    return py::handle(ref);
}

// A new reference to obj.
inline py::object borrow(py::handle obj) { return py::reinterpret_borrow<py::object>(obj); }

// Removes the pending error and returns it as an exception object.
py::object take_error();

// Makes `exc` (an exception instance) the pending error again, as after
// take_error(); a null handle leaves no error pending.
void restore_error(py::handle exc);

// True when the pending error is an instance of `type` (no error pending
// gives false).
inline bool error_matches(PyObject* type) {
    return PyErr_Occurred() && PyErr_ExceptionMatches(type);
}

// raise exc
[[noreturn]] void raise(py::handle exc);
// raise exc_type(message)
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// raise exc, raised while `context` was being handled
[[noreturn]] void raise_with_context(py::handle exc, py::handle context);
// raise exc from cause (also raised while handling the cause)
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// raise exc from None, raised while handling `context`
[[noreturn]] void raise_from_none(py::handle exc, py::handle context);

// While alive, `exc` is the exception being handled, as inside an `except`
// block: errors raised meanwhile get it as their __context__.
class Handling {
public:
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* saved_ = nullptr;
};

void set_error_from_current_exception() noexcept;

// Runs `body` and turns every C++ exception into the Python error it stands
// for.  Returns NULL with the error set on failure.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

}  // namespace vandra
