// The binding layer shared by every module of vandra.utils.
//
// Everything a module needs to look like Python code from the outside lives
// here: module definition with multi-phase initialisation, functions with
// Python signatures, classes made by a metaclass call, exceptions with
// explicit causes, lazy iterators and recursion guards.  No module logic.
//
// Memory safety in the binding layer: what a module author keeps to.
// - Own what you keep across any call into caller code (__eq__, __hash__,
//   callbacks, validators): a py::object (new reference) or a tuple copy,
//   never a borrowed PyListItem/PyDict_Next pointer; re-check sizes after.
// - Walk mappings with ItemWalk / for_each_item (core/mappings.hpp: owns the
//   mapping, key and value; a changed dict size raises as the interpreter
//   does); Mappings::get / setdefault / list_extend_target and set_item for
//   items, with the dict fast path built in.
// - Check type and length before a fast path (PyList_CheckExact, sizes);
//   otherwise take the generic protocol.
// - Recursion over caller data: one RecursionGuard per level.  It counts
//   like the interpreter and also checks the C stack actually left, so deep
//   data raises RecursionError in any thread instead of crashing.
// - Module state members are Held<> / Held<py::str> (not bare py::object):
//   they are seen by the collector, so a re-imported module is freed.
//   Generator producers use Held<> for what they keep, for the same reason.
// - Defaults are written in the signature text ("a, sep=' ', width=80");
//   literals are applied by Args, a name ("n=MAX") is supplied by the body
//   with Args::get.  The text is the function's __text_signature__.
// - No bare Py_INCREF/Py_DECREF outside src/core; our own types are made
//   from a type spec with traverse/clear and are not instantiable.
#pragma once

#include <cstring>

#include <pybind11/pybind11.h>

#include <cstdint>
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

// Makes `exc` (an exception instance) the pending error again, as after
// take_error(); a null handle leaves no error pending.
void restore_error(py::handle exc);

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

// The lowest stack address this thread may reach before recursion over
// caller data stops; UINTPTR_MAX until the thread's bounds are read.  The
// initial-exec model keeps the read a single load in a shared library.
extern thread_local uintptr_t stack_floor __attribute__((tls_model("initial-exec")));

// Reads the running thread's stack bounds into stack_floor; raises
// RecursionError (and returns false) when `sp` is already below it.
bool stack_check_slow(uintptr_t sp, const char* where);

// Guards recursion over caller data: deep or cyclic input raises
// RecursionError instead of exhausting the C stack.  Our frames are larger
// than the interpreter's and threads may have small stacks, so the guard
// checks the stack actually left as well as the interpreter's count.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where)) throw_error();
        uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
        if (sp < stack_floor) [[unlikely]] {
            if (!stack_check_slow(sp, where)) {
                Py_LeaveRecursiveCall();
                throw_error();
            }
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------
// Objects held by C++ structures the collector must see
// ---------------------------------------------------------------------------

// Base of a heap-allocated C++ structure that keeps Python objects (module
// state, a generator's producer).  Its Held<> members register themselves
// while it is being constructed, so traverse() visits every one of them
// without a hand-written list that could miss a member.  Holders are made
// with the GIL held, as everything else that makes Python objects.
class Holder {
public:
    Holder();
    virtual ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    int traverse(visitproc visit, void* arg) const;
    // Drops every held reference (the collector breaking a cycle).
    void clear();

    static void* operator new(size_t size);
    static void operator delete(void* ptr) noexcept;

    // Called by Held's constructors.
    static void enrol(py::object* ref) noexcept;

private:
    // Most holders keep a handful of objects: those need no allocation.
    static constexpr size_t kInline = 12;
    py::object* inline_[kInline];
    size_t n_inline_ = 0;
    std::vector<py::object*> more_;
};

// A reference kept by a Holder: declare state members as Held<> (any
// object) or Held<py::str> (interned names); plain arrays and nested structs
// of them work too, as long as they are stored inside the Holder.
template <class T = py::object>
class Held : public T {
public:
    Held() { Holder::enrol(this); }
    Held(T value) : T(std::move(value)) { Holder::enrol(this); }
    Held(const Held& other) : T(static_cast<const T&>(other)) { Holder::enrol(this); }
    Held& operator=(const Held& other) {
        T::operator=(static_cast<const T&>(other));
        return *this;
    }
    Held& operator=(T value) {
        T::operator=(std::move(value));
        return *this;
    }
};

using HeldStr = Held<py::str>;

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

// a == b for two exact str objects, without a call: the same length, kind
// and code units.
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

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

// fn(p1, ..., k1=v1, ...): the last len(kwnames) arguments are the values of
// the keywords that the tuple `kwnames` (of interned strs) names.
template <class... A>
py::object call_kw(py::handle fn, py::handle kwnames, A... args) {
    PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, (sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     nkw ? kwnames.ptr() : nullptr));
}

// self.<name>(p1, ..., k1=v1, ...), looked up on the instance as call_method
// does; the last len(kwnames) arguments are passed by keyword.
template <class... A>
py::object call_method_kw(py::handle self, py::handle name, py::handle kwnames, A... args) {
    PyObject* argv[] = {self.ptr(), py::handle(args).ptr()...};
    const size_t nkw = static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr()));
    return steal(PyObject_VectorcallMethod(name.ptr(), argv,
                                           (1 + sizeof...(A) - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nkw ? kwnames.ptr() : nullptr));
}

// A global name of a module as Python code reads it at this moment: the
// module's namespace, then the builtins, else NameError.
py::object module_global(PyObject* module, py::handle name);

// Optional attribute: a null object when the attribute is missing, without
// raising and catching an AttributeError.
py::object getattr_opt(py::handle obj, py::handle name);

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

// ---------------------------------------------------------------------------
// Signatures and arguments
// ---------------------------------------------------------------------------

// A Python parameter list, parsed once from text such as
//   "self, value"   "str_to_wrap, sep=' ', width=80"   "a, b, *, list_extend=False"
//   "a, /, b=None"  "*args, **kwargs"   "max_key_length=MAX_KEY_LENGTH"
// The text is the function's __text_signature__, so write defaults as
// Python shows them.  Literal defaults (None, True, False, numbers, quoted
// strings, (), [], {}) are bound by Args; any other default (a module
// constant) leaves the slot empty for the body to fill with Args::get.  A
// bare "name=" still marks a default the body supplies (shown as "...").
struct Signature {
    std::string qualname;
    std::string text;               // for __text_signature__
    std::vector<py::object> names;  // positional, then keyword-only (interned)
    std::vector<py::object> defaults;  // per parameter; null when none bound here
    Py_ssize_t n_posonly = 0;
    Py_ssize_t n_positional = 0;  // includes positional-only
    Py_ssize_t n_required_positional = 0;
    std::vector<bool> kwonly_required;
    bool varargs = false;
    bool varkw = false;
    bool any_default = false;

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

// Defines PyInit_<leaf> for a multi-phase module: importing it afresh after
// removal from sys.modules runs `exec` again on a new module object.
#define VANDRA_MODULE(leaf, exec_fn)                                                     \
    static int vandra_exec_##leaf(PyObject* m) { return ::vandra::run_exec(m, exec_fn); } \
    static PyModuleDef_Slot vandra_slots_##leaf[] = {                                   \
        {Py_mod_exec, reinterpret_cast<void*>(vandra_exec_##leaf)},                     \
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
// the item is asked for, and end the iteration.  Keep Python objects in
// Held<> members so the collector sees them.  Calling the iterator again
// while next() runs raises ValueError, as a generator does.
class Producer : public Holder {
public:
    virtual py::object next() = 0;
};

// An iterator object named like the generator function it stands for.
py::object make_generator(const char* name, const char* qualname,
                          std::unique_ptr<Producer> producer);

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// str(obj)
inline py::object text_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }

// str.format on a Python format string.
template <class... A>
py::str format(const char* fmt, A&&... args) {
    return py::str(fmt).format(std::forward<A>(args)...);
}

// Text of a Python str as UTF-8 (surrogates escaped).
std::string_view utf8(py::handle str);

}  // namespace vandra
