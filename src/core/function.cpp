#include "core/function.hpp"
#include "core/names.hpp"
#include "core/types.hpp"

#include <structmember.h>

#include <memory>

namespace vandra {

// ---------------------------------------------------------------------------
//
// A callable that behaves as a Python function does where callers can see
// it: __name__, __qualname__, __module__, __doc__, a __dict__, binding as a
// method through the descriptor protocol, and vectorcall.  Each function
// holds its module (for the module's state) and its own signature, so no
// C++ static outlives a module object.

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* module;
    PyObject* name;
    PyObject* qualname;
    PyObject* modname;
    PyObject* doc;
    PyObject* dict;
    PyObject* weakrefs;
    Signature* sig;
    Impl impl;
    // Set for a closure only: the value it keeps, and its body.
    PyObject* captured;
    ClosureImpl closure_impl;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return guard([&]() -> PyObject* {
        Args a(*f->sig, f->module, args, PyVectorcall_NARGS(nargsf), kwnames);
        if (!f->closure_impl) return f->impl(a).release().ptr();
        // A closure's call may drop the last outside reference to it (a
        // signal handler that replaces itself): keep what it reads alive.
        py::object keep = borrow(self);
        // Cleared by the collector while a finaliser may still call it.
        py::object captured = f->captured ? borrow(f->captured) : py::none();
        return f->closure_impl(a, captured).release().ptr();
    });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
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

// Only what can take part in a cycle is dropped: a function may still be
// called by a finaliser while its cycle is broken, and its names and
// signature keep it callable (its module then reports its state gone).
int function_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->captured);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    return 0;
}

void function_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    delete f->sig;
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickling and copying find the function again by module and qualified name.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

PyMemberDef function_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, modname), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The parameter list as inspect.signature and help() read it.
PyObject* function_text_signature(PyObject* self, void*) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    std::string text = "(" + f->sig->text + ")";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__text_signature__", function_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_members, function_members},
            {Py_tp_methods, function_methods},
            {Py_tp_getset, function_getset},
            {0, nullptr},
        };
        return internal_type("vandra.function", sizeof(FunctionObject),
                             Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots);
    }();
    return type;
}

}  // namespace

py::object make_function(py::handle module, const std::string& modname, const char* name,
                         const std::string& qualname, const char* spec, const char* doc, Impl impl) {
    auto sig = std::make_unique<Signature>(qualname, spec);
    py::object n = intern(name), q = py::str(qualname), mn = py::str(modname);
    py::object d = doc ? py::object(py::str(doc)) : py::object(py::none());
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->module = Py_NewRef(module.ptr());
    f->name = n.release().ptr();
    f->qualname = q.release().ptr();
    f->modname = mn.release().ptr();
    f->doc = d.release().ptr();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->sig = sig.release();
    f->impl = impl;
    f->captured = nullptr;
    f->closure_impl = nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object make_closure(PyObject* module, const char* name, const char* qualname, const char* spec,
                        const char* doc, ClosureImpl impl, py::handle captured) {
    const char* modname = PyModule_GetName(module);
    if (!modname) throw_error();
    py::object fn = make_function(module, modname, name, qualname, spec, doc, nullptr);
    auto* f = reinterpret_cast<FunctionObject*>(fn.ptr());
    f->captured = Py_NewRef(captured.ptr());
    f->closure_impl = impl;
    return fn;
}

}  // namespace vandra
