// The object protocol as Python code spells it: isinstance, truth,
// attributes, str() and equality of texts, with the interpreter's errors.
#pragma once

#include "core/errors.hpp"

#include <cstring>
#include <string_view>

namespace vandra {

// isinstance(obj, cls): the interpreter's own test, answered without an
// attribute lookup for objects of built-in types.
inline bool is_instance(py::handle obj, py::handle cls) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (reinterpret_cast<PyObject*>(t) == cls.ptr()) return true;
    if (PyType_CheckExact(cls.ptr())) {
        if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(cls.ptr()))) return true;
        // Only instances of heap types can claim another class via __class__.
        if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    }
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// issubclass(derived, cls)
inline bool is_subclass(py::handle derived, py::handle cls) {
    if (PyType_Check(derived.ptr()) && PyType_CheckExact(cls.ptr())) {
        return PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(derived.ptr()),
                                reinterpret_cast<PyTypeObject*>(cls.ptr()));
    }
    int r = PyObject_IsSubclass(derived.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// a == b for two exact str objects, without a call: the same length, kind
// and code units.
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// bool(obj)
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// str(obj)
inline py::object text_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

// Text of a Python str as UTF-8 (surrogates escaped).
std::string_view utf8(py::handle str);

// str.format on a Python format string.
template <class... A>
py::str format(const char* fmt, A&&... args) {
    return py::str(fmt).format(std::forward<A>(args)...);
}

inline py::object get_attr(py::handle obj, py::handle name) {
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}

// Optional attribute: a null object when the attribute is missing, without
// raising and catching an AttributeError.
py::object getattr_opt(py::handle obj, py::handle name);

}  // namespace vandra
