/*
 * Carries out sequence unpacking, from-imports and the swap of the exception being handled.
 * Unpacking and imports return owned references or throw with a Python error set. Handling works
 * by scope instead, saving the interpreter's state in its constructor and putting it back in its
 * destructor, so nested instances must end in reverse order.
 */
#include "core/pyops.hpp"

namespace vandra {

std::vector<py::object> unpack(py::handle obj, Py_ssize_t n) {
    std::vector<py::object> items;
    items.reserve(static_cast<size_t>(n));
    PyObject* v = obj.ptr();
    // Only exact tuples and lists are read directly, since a subclass may define its own __iter__.
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size < n) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
            throw_error();
        }
        if (size > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
            throw_error();
        }
        for (Py_ssize_t i = 0; i < n; ++i) items.push_back(borrow(PySequence_Fast_GET_ITEM(v, i)));
        return items;
    }
    PyObject* raw_it = PyObject_GetIter(v);
    if (!raw_it) {
        // Rewords the TypeError only when the type has no way to iterate; one raised inside an
        // __iter__ keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(v)->tp_name);
        }
        throw_error();
    }
    py::object it = py::reinterpret_steal<py::object>(raw_it);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw_error();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One fetch past n detects surplus: with n = 2 and three items, the third arrives here and
    // raises. An endless iterator is thus advanced at most n + 1 times.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw_error();
    }
    // Null also means the iterator failed, and that error must not pass for a normal end.
    if (PyErr_Occurred()) throw_error();
    return items;
}

py::object from_import(PyObject* module, py::handle name, py::handle attr, int level) {
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) throw_error();
    py::object fromlist = steal(PyTuple_Pack(1, attr.ptr()));
    py::object package = steal(PyImport_ImportModuleLevelObject(name.ptr(), globals, globals, fromlist.ptr(), level));
    py::object value = getattr_opt(package, attr);
    if (value) return value;
    // As the interpreter does: a submodule of that name may have been
    // imported without being bound on its package.
    py::object package_name = getattr_opt(package, py::str("__name__"));
    if (package_name && PyUnicode_Check(package_name.ptr())) {
        py::object full = steal(PyUnicode_FromFormat("%U.%U", package_name.ptr(), attr.ptr()));
        // Returns a new reference, or null with no error set when sys.modules has no such entry.
        PyObject* found = PyImport_GetModule(full.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
        if (PyErr_Occurred()) throw_error();
    } else {
        package_name = py::str("<unknown module name>");
    }
    py::object origin = getattr_opt(package, py::str("__file__"));
    py::object where = origin && PyUnicode_Check(origin.ptr()) ? origin : py::object(py::str("unknown location"));
    py::object message = steal(PyUnicode_FromFormat("cannot import name %R from %R (%U)", attr.ptr(),
                                                    package_name.ptr(), where.ptr()));
    PyErr_SetImportError(message.ptr(), package_name.ptr(), origin ? origin.ptr() : nullptr);
    throw_error();
}

}  // namespace vandra

namespace vandra {

Handling::Handling(py::handle exc) {
#if PY_VERSION_HEX >= 0x030B0000
    // A new reference, null when nothing was being handled.
    saved_ = PyErr_GetHandledException();
    PyErr_SetHandledException(exc.ptr());
#else
    (void)exc;
#endif
}

Handling::~Handling() {
#if PY_VERSION_HEX >= 0x030B0000
    // Setting takes its own reference and null clears the state, so the saved one is dropped
    // afterwards.
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
#endif
}

}  // namespace vandra
