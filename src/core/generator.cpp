/*
 * Wraps a heap-allocated Producer in a garbage-collected Python iterator that runs one step of it
 * per next(). make_generator takes over the producer; generator_next asks it for an item and
 * deletes it once it is exhausted or fails, as close() also does, so a null producer marks a
 * finished generator. The running flag is set around a step: it turns away re-entry through next()
 * or close().
 */
#include "core/generator.hpp"
#include "core/names.hpp"
#include "core/types.hpp"

#include <structmember.h>

namespace vandra {

namespace {

struct GeneratorObject {
    PyObject_HEAD
    Producer* producer;
    PyObject* name;
    PyObject* qualname;
    bool running;
};

int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    // An instance of a heap type owns a reference to its type, so the collector must be shown it.
    // The two names are strings, which cannot form a cycle.
    Py_VISIT(Py_TYPE(self));
    if (g->producer) return g->producer->traverse(visit, arg);
    return 0;
}

int generator_clear(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    // A running step still uses its producer; it holds the generator alive
    // meanwhile, so only an idle one is ever cleared.
    if (g->producer && !g->running) g->producer->clear();
    return 0;
}

void generator_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    // Untracked first, so that a collection started by the releases below cannot traverse a
    // half-destroyed object.
    PyObject_GC_UnTrack(self);
    delete g->producer;
    g->producer = nullptr;
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

bool refuse_if_running(GeneratorObject* g) {
    if (!g->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

PyObject* generator_next(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    if (refuse_if_running(g)) return nullptr;
    if (!g->producer) return nullptr;
    // The step may drop the last outside reference to the generator.
    py::object keep = borrow(self);
    g->running = true;
    // A null object from the producer becomes a null pointer with no error set, which the iterator
    // protocol reads as the end; a failure gives null with the error set.
    PyObject* item = guard([&]() -> PyObject* {
        py::object next = g->producer->next();
        return next.release().ptr();
    });
    g->running = false;
    // Exhaustion and failure both end the iteration for good, as with a
    // generator function.
    if (!item) {
        delete g->producer;
        g->producer = nullptr;
    }
    return item;
}

// Ends the iteration by destroying the producer, with no exception raised inside its body; a
// second close() deletes null, which does nothing.
PyObject* generator_close(PyObject* self, PyObject*) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    if (refuse_if_running(g)) return nullptr;
    delete g->producer;
    g->producer = nullptr;
    Py_RETURN_NONE;
}

PyObject* generator_repr(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    return PyUnicode_FromFormat("<generator object %U at %p>", g->qualname, self);
}

PyMemberDef generator_members[] = {
    {"__name__", T_OBJECT, offsetof(GeneratorObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(GeneratorObject, qualname), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef generator_methods[] = {
    {"close", generator_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* generator_type() {
    static PyTypeObject* type = [] {
        PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(generator_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(generator_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(generator_clear)},
            {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
            {Py_tp_iternext, reinterpret_cast<void*>(generator_next)},
            {Py_tp_repr, reinterpret_cast<void*>(generator_repr)},
            {Py_tp_members, generator_members},
            {Py_tp_methods, generator_methods},
            {0, nullptr},
        };
        return internal_type("vandra.generator", sizeof(GeneratorObject), 0, slots);
    }();
    return type;
}

}  // namespace

py::object make_generator(const char* name, const char* qualname, std::unique_ptr<Producer> producer) {
    PyTypeObject* type = generator_type();
    // Made before the allocation: if either throws, the producer still belongs to the unique_ptr
    // and no half-filled object exists.
    py::object n = intern(name), q = intern(qualname);
    auto* g = PyObject_GC_New(GeneratorObject, type);
    if (!g) throw_error();
    g->producer = producer.release();
    g->name = n.release().ptr();
    g->qualname = q.release().ptr();
    g->running = false;
    // PyObject_GC_New leaves the fields unset and traverse reads producer, so tracking waits until
    // they are filled.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

}  // namespace vandra
