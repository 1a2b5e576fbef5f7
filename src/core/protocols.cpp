/*
 * Backs optional attribute lookup and UTF-8 access to text, turning C API failures into C++
 * exceptions through throw_error.
 */
#include "core/protocols.hpp"

namespace vandra {

py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &result) < 0) throw_error();
#else
    result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
    }
#endif
    return py::reinterpret_steal<py::object>(result);
}

std::string_view utf8(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw_error();
    // The view points into a buffer cached in the str object, so it is valid only while that
    // object lives.
    return {data, static_cast<size_t>(size)};
}

}  // namespace vandra
