// Calls as Python code makes them: positional, by keyword, through the
// instance (so that a subclass's override takes effect), and with
// *args/**kwargs.  All go through vectorcall without building a tuple.
#pragma once

#include "core/errors.hpp"

namespace vandra {

// fn(args...), positional arguments only.
template <class... A>
py::object call(py::handle fn, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.<name>(args...), looked up on the instance so that a subclass's
// override takes effect; no bound method is made for our own functions.
template <class... A>
py::object call_method(py::handle self, py::handle name, A... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// fn(p1, ..., k1=v1, ...): the last len(kwnames) arguments are the values of
// the keywords that the tuple `kwnames` (of interned strs) names.
template <class... A>
py::object call_kw(py::handle fn, py::handle kwnames, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nkw ? kwnames.ptr() : nullptr));
}

// self.<name>(p1, ..., k1=v1, ...), looked up on the instance as call_method
// does; the last len(kwnames) arguments are passed by keyword.
template <class... A>
py::object call_method_kw(py::handle self, py::handle name, py::handle kwnames, A... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_VectorcallMethod(name.ptr(), argv,
                                           (1 + sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nkw ? kwnames.ptr() : nullptr));
}

// fn(*args, **kwargs); a null `kwargs` passes no keywords.
inline py::object call_star(py::handle fn, py::handle args, py::handle kwargs = py::handle()) {
    PyObject* kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kw));
}

}  // namespace vandra
