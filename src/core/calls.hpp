// Calls with keyword arguments, without building a kwargs dict: the
// positional arguments and then the keyword values go into one vector, and
// the keyword names come as a tuple made once (module state).
#pragma once

#include "core/core.hpp"

#include <initializer_list>

namespace vandra {

// fn(*args, **dict(zip(kwnames, kwvalues)))
inline py::object call_kw(py::handle fn, std::initializer_list<py::handle> args, py::handle kwnames,
                          std::initializer_list<py::handle> kwvalues) {
    constexpr size_t kMax = 16;
    PyObject* argv[kMax + 1];
    if (args.size() + kwvalues.size() > kMax) throw std::length_error("too many arguments");
    size_t n = 1;
    for (py::handle h : args) argv[n++] = h.ptr();
    for (py::handle h : kwvalues) argv[n++] = h.ptr();
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames ? kwnames.ptr() : nullptr));
}

// self.<name>(*args, **dict(zip(kwnames, kwvalues))), looked up on the
// instance so that overrides take effect.
inline py::object call_method_kw(py::handle self, py::handle name, std::initializer_list<py::handle> args,
                                 py::handle kwnames, std::initializer_list<py::handle> kwvalues) {
    constexpr size_t kMax = 16;
    PyObject* argv[kMax + 1];
    if (args.size() + kwvalues.size() + 1 > kMax) throw std::length_error("too many arguments");
    size_t n = 0;
    argv[n++] = self.ptr();
    for (py::handle h : args) argv[n++] = h.ptr();
    for (py::handle h : kwvalues) argv[n++] = h.ptr();
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames ? kwnames.ptr() : nullptr));
}

}  // namespace vandra
