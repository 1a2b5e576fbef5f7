/*
 * Defines a Python function type whose C++ body also receives one captured object. make_closure
 * builds an instance; calls arrive at closure_vectorcall, which binds the arguments through the
 * stored Signature and runs the body. The object takes part in garbage collection, because what it
 * captures may refer back to it.
 */
#include "core/closure.hpp"

#include <structmember.h>

#include <memory>
#include <string>

namespace vandra {
namespace {

// The PyObject pointers other than weakrefs are owned references, and closure_dealloc deletes sig.
// PyObject_GC_New does not set the fields after the header, so make_closure has to fill in each
// one.
struct ClosureObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* module;
    PyObject* captured;
    PyObject* name;
    PyObject* qualname;
    PyObject* modname;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    Signature* sig;
    ClosureImpl impl;
};

PyObject* closure_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    return guard([&]() -> PyObject* {
        // The call may drop the last outside reference to this function
        // (a signal handler that replaces itself): keep what it reads alive.
        py::object keep = borrow(self);
        // Cleared by the collector while a finaliser may still call it.
        py::object captured = f->captured ? borrow(f->captured) : py::none();
        // Args borrows from the signature, so keep must be declared before it: locals are
        // destroyed in reverse order. PyVectorcall_NARGS removes the flag bit that a caller may
        // set in nargsf.
        Args a(*f->sig, f->module, args, PyVectorcall_NARGS(nargsf), kwnames);
        return f->impl(a, captured).release().ptr();
    });
}

int closure_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    // Instances of a heap type own a reference to it, which the collector must be told about.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->module);
    Py_VISIT(f->captured);
    Py_VISIT(f->dict);
    Py_VISIT(f->doc);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->modname);
    if (f->sig) {
        for (const py::object& d : f->sig->defaults) Py_VISIT(d.ptr());
    }
    return 0;
}

// The module, names and signature stay until the end, so that a closure
// called while its cycle is broken still finds its module.
int closure_clear(PyObject* self) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    Py_CLEAR(f->captured);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    return 0;
}

void closure_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    // Untracked first, so that a collection started by the releases below does not visit a
    // half-cleared object. Weak references go next, while the object is still whole.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    closure_clear(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    delete f->sig;
    // Read before the memory is freed; the reference dropped last is the one the instance held on
    // its type.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* closure_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* closure_repr(PyObject* self) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// PyType_FromSpec reads the three offset entries to set up the type. T_OBJECT shows a null field
// as None, so __doc__ can still be read after closure_clear.
PyMemberDef closure_members[] = {
    {"__name__", T_OBJECT, offsetof(ClosureObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(ClosureObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(ClosureObject, modname), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(ClosureObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(ClosureObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ClosureObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ClosureObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyObject* closure_text_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<ClosureObject*>(self);
    std::string text = "(" + f->sig->text + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef closure_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", closure_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* closure_type() {
    // Made on first use and then kept. If creation throws, the static stays uninitialised and the
    // next call tries again.
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(closure_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(closure_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(closure_clear)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(closure_descr_get)},
            {Py_tp_repr, reinterpret_cast<void*>(closure_repr)},
            {Py_tp_members, closure_members},
            {Py_tp_getset, closure_getset},
            {0, nullptr},
        };
        // The method descriptor flag lets the interpreter pass self as the first argument without
        // making a bound method. Instantiation from Python is disallowed because such an object
        // would lack the fields that make_closure fills in.
        PyType_Spec spec = {
            "vandra.closure",
            sizeof(ClosureObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw_error();
        return reinterpret_cast<PyTypeObject*>(t);
    }();
    return type;
}

}  // namespace

py::object make_closure(PyObject* module, const char* name, const char* qualname, const char* spec,
                        const char* doc, ClosureImpl impl, py::handle captured) {
    // The signature and the strings are made before the allocation, so if one of them throws,
    // these owners clean up and no half-filled object exists.
    auto sig = std::make_unique<Signature>(qualname, spec);
    const char* modname = PyModule_GetName(module);
    if (!modname) throw_error();
    py::object name_obj = intern(name);
    py::object qualname_obj = py::str(qualname);
    py::object modname_obj = py::str(modname);
    py::object doc_obj = doc ? py::object(py::str(doc)) : py::object(py::none());
    PyTypeObject* type = closure_type();
    auto* f = PyObject_GC_New(ClosureObject, type);
    if (!f) throw_error();
    f->vectorcall = closure_vectorcall;
    f->module = Py_NewRef(module);
    // captured must be a real object, since Py_NewRef does not accept null.
    f->captured = Py_NewRef(captured.ptr());
    f->name = name_obj.release().ptr();
    f->qualname = qualname_obj.release().ptr();
    f->modname = modname_obj.release().ptr();
    f->doc = doc_obj.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->sig = sig.release();
    f->impl = impl;
    // Tracked last, because the collector may traverse the object from here on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace vandra
