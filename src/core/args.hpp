// Python signatures and argument binding: the parameter list of each of our
// functions, and the arguments of one call bound to it with the
// interpreter's own TypeError texts.
#pragma once

#include "core/errors.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vandra {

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
    // The state of the function's module (defined in core/module.hpp).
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

// The C++ body of one of our functions.
using Impl = py::object (*)(Args&);

}  // namespace vandra
