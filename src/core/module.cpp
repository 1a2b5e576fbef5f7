#include "core/module.hpp"
#include "core/function.hpp"
#include "core/names.hpp"

namespace vandra {

ModuleState* module_state_base(PyObject* module) {
    void* raw = PyModule_GetState(module);
    if (!raw) throw_error();
    ModuleState* state = *static_cast<ModuleState**>(raw);
    if (!state) {
        PyErr_SetString(PyExc_SystemError, "module state is not initialised");
        throw_error();
    }
    return state;
}

void install_state(PyObject* module, std::unique_ptr<ModuleState> state) {
    void* raw = PyModule_GetState(module);
    if (!raw) throw_error();
    auto** slot = static_cast<ModuleState**>(raw);
    delete *slot;
    *slot = state.release();
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
    void* raw = PyModule_GetState(module);
    if (!raw) return 0;
    ModuleState* state = *static_cast<ModuleState**>(raw);
    return state ? state->traverse(visit, arg) : 0;
}

// The collector breaking a cycle through the module: the state goes as a
// whole, and a function of the module called afterwards reports it gone.
int clear_module_state(PyObject* module) {
    free_module_state(module);
    return 0;
}

void free_module_state(void* module) {
    void* raw = PyModule_GetState(static_cast<PyObject*>(module));
    if (!raw) return;
    auto** slot = static_cast<ModuleState**>(raw);
    delete *slot;
    *slot = nullptr;
}

Module::Module(PyObject* module) : module_(module) {
    const char* n = PyModule_GetName(module);
    if (!n) throw_error();
    name_ = n;
}

Module& Module::attr(const char* name, py::handle value) {
    if (PyObject_SetAttrString(module_.ptr(), name, value.ptr()) < 0) throw_error();
    return *this;
}

py::object Module::function(const char* name, const char* qualname, const char* spec, const char* doc,
                            Impl impl) const {
    return make_function(module_, name_, name, qualname, spec, doc, impl);
}

Module& Module::def(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, function(name, name, spec, doc, impl));
}

py::object Module::logger() const {
    return import_from("logging", "getLogger")(name_);
}

int run_exec(PyObject* module, void (*exec)(Module&)) noexcept {
    // The slot in VANDRA_MODULE stops isolated interpreters only; one made
    // with the legacy settings would still share our types.  Refused with
    // the C API alone: pybind11's error machinery takes the GIL through
    // PyGILState, which hangs in a sub-interpreter.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyObject* name = PyModule_GetNameObject(module);
        if (!name) return -1;
        PyObject* message = PyUnicode_FromFormat("module %U does not support loading in subinterpreters", name);
        if (message) {
            PyErr_SetImportError(message, name, nullptr);
            Py_DECREF(message);
        }
        Py_DECREF(name);
        return -1;
    }
    PyObject* r = guard([&]() -> PyObject* {
        // pybind11 sets up its per-interpreter state on first use, which
        // may be the release of an error caught deep in a recursion (a
        // function that recurses through Python-level calls of itself):
        // with no recursion headroom left there, the set-up fails and its
        // error report recurses until the stack is gone.  Made at load, it
        // is in place before any such error.
        py::detail::get_internals();
        Module m(module);
        exec(m);
        return Py_None;
    });
    return r ? 0 : -1;
}

}  // namespace vandra
