// Module definition and state: multi-phase modules whose body runs again on
// each fresh import, as a Python module's does, with per-module state the
// collector sees.
#pragma once

#include "core/args.hpp"
#include "core/holder.hpp"

#include <memory>
#include <string>
#include <utility>

namespace vandra {

// Base of a module's state: the interned names and imported objects it
// keeps.  One per module object, made by the module's exec function, so a
// re-import starts from nothing.  Declare members as Held<> / Held<py::str>:
// the module's traverse then shows them to the collector.
struct ModuleState : Holder {};

ModuleState* module_state_base(PyObject* module);

template <class State>
State& module_state(PyObject* module) {
    return *static_cast<State*>(module_state_base(module));
}

template <class State>
State& Args::state() const {
    return module_state<State>(module_);
}

void install_state(PyObject* module, std::unique_ptr<ModuleState> state);
void free_module_state(void* module);
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);

// The module under construction: one declarative line per public name.
class Module {
public:
    explicit Module(PyObject* module);

    py::handle obj() const { return module_; }
    std::string name() const { return name_; }

    template <class State, class... A>
    State& make_state(A&&... args) {
        auto owned = std::make_unique<State>(std::forward<A>(args)...);
        State& ref = *owned;
        install_state(module_.ptr(), std::move(owned));
        return ref;
    }

    Module& attr(const char* name, py::handle value);
    Module& def(const char* name, const char* spec, const char* doc, Impl impl);
    // A function object for this module without binding it to a name.
    py::object function(const char* name, const char* qualname, const char* spec,
                        const char* doc, Impl impl) const;
    py::object logger() const;

private:
    py::handle module_;
    std::string name_;
};

// Runs a module's exec function inside the error guard.
int run_exec(PyObject* module, void (*exec)(Module&)) noexcept;

// The binding layer's types (functions, generators) are made once per
// process, so a second interpreter must not import our modules: it would
// receive the first one's type objects.  From 3.12 this slot has isolated
// interpreters refuse the import; run_exec refuses it in any other.
#if PY_VERSION_HEX >= 0x030C0000
#define VANDRA_MODULE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define VANDRA_MODULE_INTERPRETERS_SLOT
#endif

// Defines PyInit_<leaf> for a multi-phase module: importing it afresh after
// removal from sys.modules runs `exec` again on a new module object.
#define VANDRA_MODULE(leaf, exec_fn)                                                     \
    static int vandra_exec_##leaf(PyObject* m) { return ::vandra::run_exec(m, exec_fn); } \
    static PyModuleDef_Slot vandra_slots_##leaf[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(vandra_exec_##leaf)},                     \
        VANDRA_MODULE_INTERPRETERS_SLOT                                                 \
        {0, nullptr}};                                                                  \
    static PyModuleDef vandra_def_##leaf = {                                            \
        PyModuleDef_HEAD_INIT,                                                          \
        #leaf,                                                                          \
        nullptr,                                                                        \
        sizeof(void*),                                                                  \
        nullptr,                                                                        \
        vandra_slots_##leaf,                                                            \
        ::vandra::traverse_module_state,                                                \
        ::vandra::clear_module_state,                                                   \
        ::vandra::free_module_state};                                                   \
    PyMODINIT_FUNC PyInit_##leaf() { return PyModuleDef_Init(&vandra_def_##leaf); }

}  // namespace vandra
