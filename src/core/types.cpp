/*
 * Builds a heap type from a spec with item size zero and a common set of flags, to which the
 * caller adds more; the result is a new reference.
 */
#include "core/types.hpp"

namespace vandra {

PyTypeObject* internal_type(const char* name, size_t size, unsigned long flags, PyType_Slot* slots) {
    PyType_Spec spec = {
        name,
        static_cast<int>(size),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION | flags),
        slots,
    };
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace vandra
