/*
 * Unpacks an iterable into a fixed number of slots that the caller has already made. Both entry
 * points share one routine, which checks the count and either fills every slot or throws. On a
 * throw, the slots filled so far are released with their container, so no partial result gets out.
 */
#include "core/unpacking.hpp"

namespace vandra {

namespace {

// Fills out[0..n) from obj, or raises what `a, b, ... = obj` raises.
void unpack_into(py::handle obj, py::object* out, Py_ssize_t n) {
    PyObject* v = obj.ptr();
    // A subclass goes through the iterator below, because it can override iteration. An exact
    // tuple or list knows its size, so a wrong count raises before any slot is written.
    if (PyTuple_CheckExact(v) || PyList_CheckExact(v)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
        if (size < n) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, size);
            throw_error();
        }
        if (size > n) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
            throw_error();
        }
        // Taking a reference runs no code, so the sizes checked above hold.
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = borrow(PySequence_Fast_GET_ITEM(v, i));
        return;
    }
    PyObject* raw_it = PyObject_GetIter(v);
    if (!raw_it) {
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
            // Null covers both exhaustion and failure. On exhaustion i is the number received: n =
            // 3 with two items reports expected 3, got 2.
            if (PyErr_Occurred()) throw_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
            throw_error();
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    // Asks for one item more than wanted; getting none, with no error set, proves the count was
    // exact.
    py::object extra = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

}  // namespace

std::vector<py::object> unpack(py::handle obj, Py_ssize_t n) {
    std::vector<py::object> items(static_cast<size_t>(n));
    unpack_into(obj, items.data(), n);
    return items;
}

std::pair<py::object, py::object> unpack_pair(py::handle item) {
    py::object parts[2];
    unpack_into(item, parts, 2);
    return {std::move(parts[0]), std::move(parts[1])};
}

}  // namespace vandra
