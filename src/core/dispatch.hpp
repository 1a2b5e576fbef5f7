// Cooperative lookups along the MRO, for methods that must dispatch the way
// the equivalent Python code does.
#pragma once

#include "core/errors.hpp"
#include "core/protocols.hpp"

namespace vandra {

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

// What `name` finds along the MRO of the class `type` (the class attribute
// itself, unbound), owned; a null object when nothing does.
inline py::object type_lookup(py::handle type, py::handle name) {
    return borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr()));
}

// True when the class `type` still finds `expected` (our own method) under
// `name` along its MRO: neither it nor a base in between overrides it.
inline bool type_keeps(py::handle type, py::handle name, py::handle expected) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(type.ptr()), name.ptr()) == expected.ptr();
}

// True when the classes `a` and `b` find the same object under `name`.
inline bool same_lookup(py::handle a, py::handle b, py::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(a.ptr()), name.ptr()) ==
           _PyType_Lookup(reinterpret_cast<PyTypeObject*>(b.ptr()), name.ptr());
}

// Fast paths that skip the interpreter's dispatch only where it would reach
// a known object anyway: each checks the shape that makes the direct call
// equivalent, and callers fall back to the generic call otherwise.

// True when obj.<name> finds `expected` in type(obj)'s MRO through the
// generic attribute lookup.  For a data descriptor (a property) that is the
// whole answer; for a method the caller must also know that the instance's
// own __dict__ does not hold the name.
inline bool type_attr_is(py::handle obj, py::handle name, py::handle expected) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name.ptr()) == expected.ptr();
}

// True when cls.<name>, looked up on the class object, finds `expected` in
// the class's MRO: the metaclass looks attributes up as `type` does and
// defines nothing of that name itself.
inline bool class_attr_is(py::handle cls, py::handle name, py::handle expected) {
    if (!PyType_Check(cls.ptr())) return false;
    PyTypeObject* meta = Py_TYPE(cls.ptr());
    if (meta->tp_getattro != PyType_Type.tp_getattro || _PyType_Lookup(meta, name.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name.ptr()) == expected.ptr();
}

// A new, not yet initialised instance for a call cls(...) that would create
// it with object.__new__ through type.__call__ and then run `init` (the
// object that cls.__init__ finds); null when the call would do anything
// else.  The caller then runs its own `init` on it directly.
inline py::object allocate_for_init(py::handle cls, py::handle init_name, py::handle init) {
    if (!PyType_Check(cls.ptr())) return py::object();
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new ||
        (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || _PyType_Lookup(type, init_name.ptr()) != init.ptr()) {
        return py::object();
    }
    return steal(type->tp_alloc(type, 0));
}

// An attribute that instances of one class keep in their instance dict,
// read and written there directly.  Valid while the class keeps the generic
// attribute access and defines nothing under that name; a class changed
// since (its version tag moves) or an object of another class takes the
// ordinary getattr/setattr route, so the answers never differ from theirs.
class InstanceAttr {
public:
    // Prepares for instances of obj's class; false when its attributes are
    // not plain instance-dict entries.
    bool prepare(py::handle obj, py::handle name);
    // The instance dict of obj when the direct route holds for it, else an
    // empty object.
    py::object dict_of(py::handle obj) const {
        PyTypeObject* t = Py_TYPE(obj.ptr());
        if (t != type_ || t->tp_version_tag != tag_ || !tag_) return {};
        return steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    }
    py::handle name() const { return name_; }

private:
    PyTypeObject* type_ = nullptr;  // compared only; the caller holds an instance
    unsigned int tag_ = 0;
    py::object name_;
};

}  // namespace vandra
