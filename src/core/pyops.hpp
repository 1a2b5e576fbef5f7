// Python operations that module code writes as one statement: calls with
// keyword arguments, sequence unpacking and relative `from ... import`.
#pragma once

#include "core/core.hpp"

#include <vector>

namespace vandra {

// fn(*args, **kwargs); a null `kwargs` passes no keywords.
inline py::object call_star(py::handle fn, py::handle args, py::handle kwargs = py::handle()) {
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kw));
}

// a, b, ... = obj: exactly `n` items, with the interpreter's errors for a
// value that is not iterable or holds more or fewer items.
std::vector<py::object> unpack(py::handle obj, Py_ssize_t n);

// from <`level` dots><name> import <attr>, as a statement in `module` runs
// it (level 0: absolute): a submodule named `attr` is imported when the
// package lacks the name, and a missing name raises the interpreter's
// ImportError.
py::object from_import(PyObject* module, py::handle name, py::handle attr, int level = 0);

}  // namespace vandra

namespace vandra {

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

}  // namespace vandra
