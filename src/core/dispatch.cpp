#include "core/dispatch.hpp"

namespace vandra {

bool InstanceAttr::prepare(py::handle obj, py::handle name) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    type_ = nullptr;
    tag_ = 0;
    name_ = borrow(name);
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
#if PY_VERSION_HEX >= 0x030C0000
    const bool has_dict = (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0;
#else
    const bool has_dict = t->tp_dictoffset != 0;
#endif
    if (!has_dict || _PyType_Lookup(t, name.ptr())) return false;
#if PY_VERSION_HEX >= 0x030C0000
    // A tag of 0 means none: the class is changed often, or tags ran out.
    if (!PyUnstable_Type_AssignVersionTag(t) || t->tp_version_tag == 0) return false;
#else
    // The lookup above gave the class a tag unless it could not have one.
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag == 0) return false;
#endif
    type_ = t;
    tag_ = t->tp_version_tag;
    return true;
}

}  // namespace vandra
