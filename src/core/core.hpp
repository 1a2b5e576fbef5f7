// The binding layer shared by every module of vandra.utils.
//
// Everything a module needs to look like Python code from the outside lives
// here: module definition with multi-phase initialisation, functions with
// Python signatures, classes made by a metaclass call, exceptions with
// explicit causes, lazy iterators and recursion guards.  No module logic.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandra {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

// Throws the pending Python error as a C++ exception.
[[noreturn]] void throw_error();

// Checks a new reference returned by the C API; throws the pending error on
// NULL, otherwise takes ownership.
inline py::object steal(PyObject* ref) {
    if (!ref) throw_error();
    return py::reinterpret_steal<py::object>(ref);
}

// Checks a borrowed reference returned by the C API.
inline py::handle borrowed(PyObject* ref) {
    if (!ref) throw_error();
    return py::handle(ref);
}

// Removes the pending error and returns it as an exception object.
py::object take_error();

// True when the pending error is an instance of `type` (no error pending
// gives false).
inline bool error_matches(PyObject* type) {
    return PyErr_Occurred() && PyErr_ExceptionMatches(type);
}

// raise exc
[[noreturn]] void raise(py::handle exc);
// raise exc_type(message)
[[noreturn]] void raise(py::handle exc_type, const std::string& message);
// raise exc, raised while `context` was being handled
[[noreturn]] void raise_with_context(py::handle exc, py::handle context);
// raise exc from cause (also raised while handling the cause)
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// raise exc from None, raised while handling `context`
[[noreturn]] void raise_from_none(py::handle exc, py::handle context);

// Runs `body` and turns every C++ exception into the Python error it stands
// for.  Returns NULL with the error set on failure.
template <class F>
PyObject* guard(F&& body) noexcept;

void set_error_from_current_exception() noexcept;

template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Guards recursion over caller data: deep or cyclic input raises
// RecursionError instead of exhausting the C stack.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Names and imports
// ---------------------------------------------------------------------------

// An interned string, for attribute names used on every call.
py::str intern(const char* text);

// import name (the module itself, as `import a.b` binds it under a.b)
py::object import(const char* dotted);
// from module import name
py::object import_from(const char* module, const char* name);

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

inline py::object borrow(py::handle obj) { return py::reinterpret_borrow<py::object>(obj); }

// bool(obj)
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

inline py::object get_attr(py::handle obj, py::handle name) {
    return steal(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}

// fn(args...), positional arguments only.
template <class... A>
py::object call(py::handle fn, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.<name>(args...), looked up on the instance so that a subclass's
// override takes effect; no bound method is made for our own functions.
template <class... A>
py::object call_method(py::handle self, py::handle name, A... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// A global name of a module as Python code reads it at this moment: the
// module's namespace, then the builtins, else NameError.
py::object module_global(PyObject* module, py::handle name);

// Optional attribute: a null object when the attribute is missing, without
// raising and catching an AttributeError.
py::object getattr_opt(py::handle obj, py::handle name);

// ---------------------------------------------------------------------------
// Signatures and arguments
// ---------------------------------------------------------------------------

// A Python parameter list, parsed once from text such as
//   "self, value"   "str_to_wrap, sep=, width="   "a, b, *, list_extend="
//   "a, /, b"       "*args, **kwargs"
// A trailing "=" marks a parameter with a default; the default itself is
// applied by the function body (Args::get), as only its presence changes
// what the interpreter's call errors say.
struct Signature {
    std::string qualname;
    std::vector<py::object> names;  // positional, then keyword-only (interned)
    Py_ssize_t n_posonly = 0;
    Py_ssize_t n_positional = 0;  // includes positional-only
    Py_ssize_t n_required_positional = 0;
    std::vector<bool> kwonly_required;
    bool varargs = false;
    bool varkw = false;

    Signature(std::string qualname, std::string_view spec);
    Py_ssize_t size() const { return static_cast<Py_ssize_t>(names.size()); }
};

class Args {
public:
    Args(const Signature& sig, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
         PyObject* kwnames);
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;

    // The argument bound to parameter i, or a null handle when not given.
    py::handle operator[](Py_ssize_t i) const { return py::handle(slot(i)); }
    bool has(Py_ssize_t i) const { return slot(i) != nullptr; }
    py::handle get(Py_ssize_t i, py::handle dflt) const {
        PyObject* v = slot(i);
        return v ? py::handle(v) : dflt;
    }
    bool truth(Py_ssize_t i, bool dflt = false) const;

    const py::tuple& varargs() const { return varargs_; }
    const py::dict& varkw() const { return varkw_; }

    PyObject* module() const { return module_; }
    template <class State>
    State& state() const;

private:
    PyObject* slot(Py_ssize_t i) const { return slots_[i]; }

    static constexpr Py_ssize_t kInlineSlots = 8;

    PyObject* module_;
    // Either the caller's positional vector itself (every parameter given by
    // position) or the bound slots, inline for the usual short signatures.
    PyObject* const* slots_;
    PyObject* inline_[kInlineSlots];
    std::vector<PyObject*> heap_;
    py::tuple varargs_;
    py::dict varkw_;
};

using Impl = py::object (*)(Args&);

// ---------------------------------------------------------------------------
// Module state and definition
// ---------------------------------------------------------------------------

// Base of a module's state: the interned names and imported objects it
// keeps.  One per module object, made by the module's exec function, so a
// re-import starts from nothing.
struct ModuleState {
    virtual ~ModuleState() = default;
};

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

// Defines PyInit_<leaf> for a multi-phase module: importing it afresh after
// removal from sys.modules runs `exec` again on a new module object.
#define VANDRA_MODULE(leaf, exec_fn)                                                     \
    static int vandra_exec_##leaf(PyObject* m) { return ::vandra::run_exec(m, exec_fn); } \
    static PyModuleDef_Slot vandra_slots_##leaf[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(vandra_exec_##leaf)},                     \
        {0, nullptr}};                                                                  \
    static PyModuleDef vandra_def_##leaf = {                                            \
        PyModuleDef_HEAD_INIT, #leaf, nullptr, sizeof(void*), nullptr,                  \
        vandra_slots_##leaf,   nullptr, nullptr, ::vandra::free_module_state};          \
    PyMODINIT_FUNC PyInit_##leaf() { return PyModuleDef_Init(&vandra_def_##leaf); }

// ---------------------------------------------------------------------------
// Classes with Python bases
// ---------------------------------------------------------------------------

// Collects a class body in order and makes the class the way a `class`
// statement does: a call of the most derived metaclass of the bases with
// the name, the bases and the namespace.
class ClassBuilder {
public:
    ClassBuilder(const Module& module, const char* name, py::tuple bases, const char* doc,
                 const char* qualname = nullptr);

    ClassBuilder& attr(const char* name, py::handle value);
    ClassBuilder& method(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& classmethod(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& staticmethod(const char* name, const char* spec, const char* doc, Impl impl);
    ClassBuilder& property(const char* name, const char* doc, Impl getter,
                           Impl setter = nullptr);

    const std::string& qualname() const { return qualname_; }
    py::object build();

private:
    py::object function(const char* name, const char* spec, const char* doc, Impl impl);

    const Module& module_;
    std::string name_;
    std::string qualname_;
    py::tuple bases_;
    py::dict namespace_;
};

// The metaclass a class statement would pick for these bases.
py::object most_derived_metaclass(py::tuple bases);

// ---------------------------------------------------------------------------
// Lazy iteration
// ---------------------------------------------------------------------------

// The body of a lazy iterator: next() returns the next item, or a null
// object when exhausted.  Errors thrown from next() reach the caller when
// the item is asked for, and end the iteration.
class Producer {
public:
    virtual ~Producer() = default;
    virtual py::object next() = 0;
};

// An iterator object named like the generator function it stands for.
py::object make_generator(const char* name, const char* qualname,
                          std::unique_ptr<Producer> producer);

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// str.format on a Python format string.
template <class... A>
py::str format(const char* fmt, A&&... args) {
    return py::str(fmt).format(std::forward<A>(args)...);
}

// Text of a Python str as UTF-8 (surrogates escaped).
std::string_view utf8(py::handle str);

}  // namespace vandra
