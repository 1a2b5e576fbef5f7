// Calls with keyword arguments and cooperative lookups along the MRO, for
// methods that must dispatch the way the equivalent Python code does.
#pragma once

#include "core/core.hpp"

namespace vandra {

// fn(args...) where the last len(kwnames) arguments are passed by the
// names in the tuple `kwnames`.
template <class... A>
py::object call_kw(py::handle fn, py::handle kwnames, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames.ptr()));
}

// self.<name>(args...), the last len(kwnames) arguments by keyword.
template <class... A>
py::object call_method_kw(py::handle self, py::handle name, py::handle kwnames, A... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_VectorcallMethod(name.ptr(), argv,
                                           (1 + sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           kwnames.ptr()));
}

// The class that follows `cls` in type(obj).__mro__, or null when `cls` is
// not in it or is last.  Borrowed from the MRO tuple: use it before any
// call into Python code.  Lets a method take its direct path when super()
// would reach the class it expects, and go through super() otherwise.
inline PyObject* mro_successor(py::handle obj, py::handle cls) {
    PyObject* mro = Py_TYPE(obj.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        if (PyTuple_GET_ITEM(mro, i) == cls.ptr()) return PyTuple_GET_ITEM(mro, i + 1);
    }
    return nullptr;
}

// super(cls, obj).<name>
inline py::object super_attr(py::handle cls, py::handle obj, py::handle name) {
    py::object proxy = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls.ptr(),
                                                          obj.ptr(), nullptr));
    return get_attr(proxy, name);
}

}  // namespace vandra
