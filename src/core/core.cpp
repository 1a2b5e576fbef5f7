/*
 * Joins C++ code to the Python C API: errors, calls, modules, classes and iterators. A parameter
 * list given as text is parsed once into a Signature that the function object owns, and
 * function_vectorcall lays out a call's arguments against it as Args before running the C++ body.
 * A module's data hangs from one pointer in the module's own memory, null before install_state and
 * after the collector or the module's end has freed it. Python errors travel through C++ as
 * exceptions and become pending errors again at the boundary. Shared statics rely on the GIL; the
 * stack floor is kept per thread.
 */
#include "core/core.hpp"
#include "core/closure.hpp"

#include <pthread.h>
#include <structmember.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>

namespace vandra {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

void throw_error() {
    // The exception thrown below takes over the pending Python error, so there must be one. A C
    // call that failed without setting an error then surfaces as a SystemError.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    throw py::error_already_set();
}

// Takes the pending error off the thread as a single exception instance and leaves none set. With
// nothing pending the result is a null object, which restore_error accepts and ignores, so the two
// can bracket code without a test in between.
py::object take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return py::object();
    // PyErr_Fetch may yield a class with a bare message or no value at all; normalising turns that
    // into a real instance. The traceback comes separately and would be lost with only the value
    // returned, so it is attached to the value first.
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(value);
#endif
}

namespace {

// Makes a borrowed exception instance the pending error. PyErr_SetRaisedException steals a
// reference, so one is added for it; PyErr_SetObject takes its own.
void set_raised(py::handle exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.inc_ref().ptr());
#else
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
#endif
}

// Gives the raise functions an instance, because context and cause are set on an instance and not
// on a class. Something that is neither, such as the integer 5, raises TypeError in place of the
// intended error.
py::object as_exception(py::handle exc) {
    // `raise SomeClass` makes an instance, as the interpreter does.
    if (PyExceptionClass_Check(exc.ptr())) return steal(PyObject_CallNoArgs(exc.ptr()));
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        throw_error();
    }
    return py::reinterpret_borrow<py::object>(exc);
}

}  // namespace

// Makes the exception pending and returns normally, unlike the raise functions, which also throw.
// It suits code that must report failure through a C return value.
void restore_error(py::handle exc) {
    if (!exc) return;
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.inc_ref().ptr());
#else
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr(), PyException_GetTraceback(exc.ptr()));
    Py_INCREF(Py_TYPE(exc.ptr()));
    Py_INCREF(exc.ptr());
#endif
}

void raise(py::handle exc) {
    set_raised(as_exception(exc));
    throw_error();
}

void raise(py::handle exc_type, const std::string& message) {
    PyErr_SetString(exc_type.ptr(), message.c_str());
    throw_error();
}

// Raises exc with context as its __context__, the link shown as "During handling of the above
// exception". It is set by hand because C++ code that has caught an error is not an except block
// the interpreter knows about. A null context leaves the link as it was.
void raise_with_context(py::handle exc, py::handle context) {
    py::object e = as_exception(exc);
    // An exception that is its own context would make a loop in the chain, so re-raising the same
    // object skips the link. PyException_SetContext steals a reference, hence inc_ref.
    if (context && context.ptr() != e.ptr()) PyException_SetContext(e.ptr(), context.inc_ref().ptr());
    set_raised(e);
    throw_error();
}

// Does the work of `raise exc from cause`. The cause is stored as __context__ too, as it would be
// when raised inside the except block that caught it; None, null and exc itself are kept out of
// the context.
void raise_from(py::handle exc, py::handle cause) {
    py::object e = as_exception(exc);
    if (cause && !cause.is_none() && cause.ptr() != e.ptr()) {
        PyException_SetContext(e.ptr(), cause.inc_ref().ptr());
    }
    // PyException_SetCause also sets __suppress_context__, as `from` does.
    PyException_SetCause(e.ptr(), cause ? cause.inc_ref().ptr() : py::none().release().ptr());
    set_raised(e);
    throw_error();
}

// Does the work of `raise exc from None`: the context is still recorded, so a debugger or logger
// can reach it, but the default traceback does not print it.
void raise_from_none(py::handle exc, py::handle context) {
    py::object e = as_exception(exc);
    if (context && context.ptr() != e.ptr()) PyException_SetContext(e.ptr(), context.inc_ref().ptr());
    // A null cause reads as None and, as `from None` does, suppresses the
    // context's display.
    PyException_SetCause(e.ptr(), nullptr);
    set_raised(e);
    throw_error();
}

// Turns the C++ exception now being handled into a pending Python error, for use where control
// returns to C. It must be called from inside a catch block: the bare `throw` below ends the
// process when no exception is active.
void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (py::error_already_set& e) {
        // The order of the handlers matters. The binding library's exceptions and bad_alloc derive
        // from std::exception, so placed after that handler they would be reported as plain
        // SystemErrors and lose their Python type.
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// ---------------------------------------------------------------------------
// Stack budget
// ---------------------------------------------------------------------------

thread_local uintptr_t stack_floor __attribute__((tls_model("initial-exec"))) = UINTPTR_MAX;

namespace {

// What is left below the floor: room for raising the error, for the
// interpreter's own frames under a callback, and for C library calls.
uintptr_t stack_margin(uintptr_t size) {
    // A quarter of the stack, held between 64 KiB and 512 KiB. An 8 MiB stack would give 2 MiB and
    // is cut to 512 KiB, a 1 MiB stack keeps 256 KiB, and a 128 KiB stack is raised from 32 KiB to
    // 64 KiB.
    uintptr_t margin = size / 4;
    if (margin < 64 * 1024) margin = 64 * 1024;
    if (margin > 512 * 1024) margin = 512 * 1024;
    return margin;
}

}  // namespace

// Measures the thread's stack on the first call and reports exhaustion on later ones. `sp` is the
// current stack address; stacks grow downwards here, so a smaller address means less room. False
// means a RecursionError is pending, which the caller must pass on.
bool stack_check_slow(uintptr_t sp, const char* where) {
    // UINTPTR_MAX means this thread has not been measured yet. It lies above real stack addresses,
    // so a comparison with the floor fails until this block has replaced it.
    if (stack_floor == UINTPTR_MAX) {
        // Unknown bounds leave only the interpreter's count in force.
        uintptr_t floor = 0;
        // The attributes describe the running thread and may own memory, so they are destroyed
        // once filled, whether or not the stack bounds could be read from them.
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0 && base && size) {
                uintptr_t low = reinterpret_cast<uintptr_t>(base);
                uintptr_t margin = stack_margin(size);
                // The main thread's reported size is its limit, not what is
                // mapped; its low end still bounds where it can grow.
                if (sp > low && sp - low > margin) floor = low + margin;
            }
            pthread_attr_destroy(&attr);
        }
        // Stored even when it is 0, so the measuring is done once per thread. No address is below
        // 0, which switches the address test off. For a stack starting at 0x10000000 with a margin
        // of 0x80000 the floor becomes 0x10080000.
        stack_floor = floor;
        if (sp >= floor) return true;
    }
    // Reached with a known floor, when the caller found the stack pointer beneath it. `where` is
    // appended directly to the message, so it has to bring its own leading space.
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where ? where : "");
    return false;
}

// ---------------------------------------------------------------------------
// Objects held by C++ structures
// ---------------------------------------------------------------------------

namespace {

// The Holder whose storage is being constructed (under the GIL, so one at
// a time): Held members constructed inside [begin, end) belong to it.
struct Construction {
    char* begin = nullptr;
    char* end = nullptr;
    Holder* holder = nullptr;
};
Construction constructing;

}  // namespace

// Runs before the constructors, so the object's address range is already noted when its base and
// members are built. The holder field stays null until the Holder constructor recognises itself
// inside that range.
void* Holder::operator new(size_t size) {
    void* p = ::operator new(size);
    constructing = {static_cast<char*>(p), static_cast<char*>(p) + size, nullptr};
    return p;
}

void Holder::operator delete(void* ptr) noexcept { ::operator delete(ptr); }

Holder::Holder() {
    char* self = reinterpret_cast<char*>(this);
    // A base is constructed before the members of the derived class, so the holder is known by the
    // time they enrol. A Holder on the stack did not come through operator new, lies outside the
    // range and takes no part.
    if (self >= constructing.begin && self < constructing.end) constructing.holder = this;
}

Holder::~Holder() {
    // Forgets the range along with the holder. Left in place, it would let an object later built
    // at the same addresses enrol with a holder that no longer exists.
    if (constructing.holder == this) constructing = {};
}

// Records where a member lives, not what it refers to, so later assignments to the member are seen
// by traverse as well. No reference is taken. Addresses outside the object under construction,
// such as locals and temporaries, are ignored.
void Holder::enrol(py::object* ref) noexcept {
    char* at = reinterpret_cast<char*>(ref);
    Holder* holder = constructing.holder;
    if (!holder || at < constructing.begin || at >= constructing.end) return;
    // The first kInline members need no allocation; further ones go to the vector.
    if (holder->n_inline_ < kInline) {
        holder->inline_[holder->n_inline_++] = ref;
        return;
    }
    try {
        holder->more_.push_back(ref);
    } catch (...) {
        // Out of memory while building the holder: the object stays owned,
        // only unseen by the collector.
    }
}

// Reports the objects the members hold at this moment. Py_VISIT skips null members and returns
// from this function at once when the visitor gives a nonzero result.
int Holder::traverse(visitproc visit, void* arg) const {
    for (size_t i = 0; i < n_inline_; ++i) Py_VISIT(inline_[i]->ptr());
    for (py::object* ref : more_) Py_VISIT(ref->ptr());
    return 0;
}

void Holder::clear() {
    for (size_t i = 0; i < n_inline_; ++i) {
        // Moving first leaves the member null before the reference is dropped. Dropping it can run
        // Python code that comes back to this holder, which then finds an empty member and not a
        // dying object.
        py::object drop = std::move(*inline_[i]);
    }
    for (py::object* ref : more_) {
        py::object drop = std::move(*ref);
    }
}

// ---------------------------------------------------------------------------
// Names and imports
// ---------------------------------------------------------------------------

py::str intern(const char* text) {
    // Interned strings with equal text are one object, which lets Args match most keywords by
    // comparing pointers.
    return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release());
}

// For a dotted name this gives the last module, so "a.b" yields b and not a as the `import a.b`
// statement would bind.
py::object import(const char* dotted) {
    return steal(PyImport_ImportModule(dotted));
}

// Reads an attribute of the module and no more: a submodule is found this way if it has already
// been imported and so set on its package.
py::object import_from(const char* module, const char* name) {
    py::object mod = import(module);
    return steal(PyObject_GetAttrString(mod.ptr(), name));
}

// Gives a null object when the attribute is missing. Just AttributeError counts as missing; other
// errors, say from a property that fails, are thrown on.
py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject* result = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), &result) < 0) throw_error();
#else
    result = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!result) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
    }
#endif
    return py::reinterpret_steal<py::object>(result);
}

// Decides whether the attribute can be reached through the instance's own dictionary without the
// full lookup, and notes the class with its version tag if so. The tag stops matching once the
// class or one of its bases changes, which is how a stale answer is recognised.
bool InstanceAttr::prepare(py::handle obj, py::handle name) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    // Cleared before the tests, so that each early return leaves no trace of a class prepared
    // earlier.
    type_ = nullptr;
    tag_ = 0;
    name_ = borrow(name);
    // A class with its own __getattr__, __getattribute__ or __setattr__ has other functions in
    // these slots, and going past them would change what the program sees.
    if (t->tp_getattro != PyObject_GenericGetAttr || t->tp_setattro != PyObject_GenericSetAttr) return false;
#if PY_VERSION_HEX >= 0x030C0000
    const bool has_dict = (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) || t->tp_dictoffset != 0;
#else
    const bool has_dict = t->tp_dictoffset != 0;
#endif
    // A name found on the class could be a property or other data descriptor, which takes
    // precedence over the instance's dictionary, or a class attribute serving as fallback. Both
    // need the ordinary lookup.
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

// Looks a name up as code in the module would: first the module's globals, then the builtins. Both
// lookups give borrowed references, so the result is borrowed into an owning object before it is
// returned.
py::object module_global(PyObject* module, py::handle name) {
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name.ptr());
    // A null result means either missing or failed. The builtins are tried for a missing name
    // alone, so a real error is not hidden.
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) found = PyDict_GetItemWithError(builtins, name.ptr());
    }
    if (found) return borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

// The view points into a buffer that the str object caches, so it is valid while that object
// lives. A string with lone surrogates has no UTF-8 form and throws.
std::string_view utf8(py::handle str) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw_error();
    return {data, static_cast<size_t>(size)};
}

// ---------------------------------------------------------------------------
// Signatures and arguments
// ---------------------------------------------------------------------------

namespace {

// Removes spaces and nothing else; a tab or newline in a parameter list would stay part of the
// name.
std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of names.
std::string quoted_names(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) out += " and ";
            else if (i + 1 == names.size()) out += ", and ";
            else out += ", ";
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw_error();
}

}  // namespace

namespace {

// Splits a parameter list at its top-level commas: quotes and brackets in
// a default hide theirs.
std::vector<std::string_view> split_parameters(std::string_view spec) {
    // "a, b='x,y', c=(1, 2)" gives three items: the comma in the quotes and the one in the
    // brackets do not split. Empty text gives one empty item, which Signature skips. The views
    // point into `spec` and must not outlive it.
    std::vector<std::string_view> items;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < spec.size(); ++i) {
        char c = spec[i];
        if (quote) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            items.push_back(spec.substr(start, i - start));
            start = i + 1;
        }
    }
    items.push_back(spec.substr(start));
    return items;
}

// The value of a literal default, or a null object for any other text.
py::object literal_default(std::string_view text) {
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    if (text == "()") return py::tuple();
    if (text == "[]") return py::list();
    if (text == "{}") return py::dict();
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char c = text[i];
            if (c == '\\' && i + 2 < text.size()) {
                char e = text[++i];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case '0': out += '\0'; break;
                    default: out += e;
                }
            } else {
                out += c;
            }
        }
        return steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict"));
    }
    std::string number(text);
    if (!number.empty() && (std::isdigit(static_cast<unsigned char>(number[0])) ||
                            (number.size() > 1 && number[0] == '-'))) {
        // A point or exponent selects a float: "1e3" becomes 1000.0 and "-5" the integer -5. Text
        // that parses as neither, such as "-x", has its error cleared below and counts as not a
        // literal.
        bool is_float = number.find_first_of(".eE") != std::string::npos;
        char* end = nullptr;
        PyObject* value = is_float ? nullptr : PyLong_FromString(number.c_str(), &end, 10);
        if (is_float) {
            py::object s = py::str(number);
            value = PyFloat_FromString(s.ptr());
        }
        if (value) return steal(value);
        PyErr_Clear();
    }
    return py::object();
}

}  // namespace

// Parses a parameter list written in Python syntax. From "a, b=1, *, c" come n_positional 2,
// n_required_positional 1, the names a, b, c and kwonly_required {true}. Names and defaults run in
// parallel, positional parameters first, then keyword-only ones; the names of *args and **kwargs
// are not among them.
Signature::Signature(std::string qualname_, std::string_view spec) : qualname(std::move(qualname_)) {
    std::vector<std::string> pos_names;
    std::vector<std::string> kw_names;
    std::vector<py::object> pos_defaults;
    std::vector<py::object> kw_defaults;
    bool in_kwonly = false;
    bool seen_default = false;
    for (std::string_view raw : split_parameters(spec)) {
        std::string_view item = trim(raw);
        if (item.empty()) continue;
        if (!text.empty()) text += ", ";
        if (item == "/") {
            // Parameters before the slash are those collected so far, so their count is the index
            // where keyword matching may begin.
            n_posonly = static_cast<Py_ssize_t>(pos_names.size());
            text += item;
            continue;
        }
        if (item == "*") {
            in_kwonly = true;
            text += item;
            continue;
        }
        // Tested before the single star, which would otherwise also match "**kwargs" and take it
        // for *args.
        if (item.substr(0, 2) == "**") {
            varkw = true;
            text += item;
            continue;
        }
        if (item.front() == '*') {
            varargs = true;
            in_kwonly = true;
            text += item;
            continue;
        }
        // The first equals sign separates name and default, so one inside a string default stays
        // in the value. "x=" with nothing after it marks an optional parameter without a stated
        // value and is shown as "x=...".
        size_t eq = item.find('=');
        bool has_default = eq != std::string_view::npos;
        py::object dflt;
        std::string_view name = item;
        if (has_default) {
            name = trim(item.substr(0, eq));
            std::string_view value = trim(item.substr(eq + 1));
            text += std::string(name) + "=" + (value.empty() ? std::string("...") : std::string(value));
            // A default that is not a simple literal leaves dflt null although has_default is
            // true. The parameter is then optional, and the body receives a null slot and has to
            // supply the value itself.
            if (!value.empty()) dflt = literal_default(value);
            if (dflt) any_default = true;
        } else {
            text += name;
        }
        if (in_kwonly) {
            kw_names.emplace_back(name);
            kw_defaults.push_back(std::move(dflt));
            kwonly_required.push_back(!has_default);
        } else {
            pos_names.emplace_back(name);
            pos_defaults.push_back(std::move(dflt));
            if (has_default) seen_default = true;
            else if (seen_default) throw std::logic_error("non-default parameter follows default parameter");
            if (!has_default) n_required_positional = static_cast<Py_ssize_t>(pos_names.size());
        }
    }
    // The lists are joined only now because a parameter's final index depends on how many
    // positional ones there are.
    n_positional = static_cast<Py_ssize_t>(pos_names.size());
    for (auto& n : pos_names) names.push_back(intern(n.c_str()));
    for (auto& n : kw_names) names.push_back(intern(n.c_str()));
    for (auto& d : pos_defaults) defaults.push_back(std::move(d));
    for (auto& d : kw_defaults) defaults.push_back(std::move(d));
}

// Lays out a vectorcall against the signature, one slot per named parameter, and throws TypeError
// with the interpreter's wording when it does not fit. Slots are borrowed references; null means
// the parameter was not given and has no known default. Collected extras go to varargs_ and
// varkw_, which own what they hold.
Args::Args(const Signature& sig, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames)
    : module_(module) {
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // The common call: positional arguments only, all of them parameters.
    if (nkw == 0 && nargs <= sig.n_positional && nargs >= sig.n_required_positional &&
        sig.size() == nargs && !sig.varargs) {
        // Uses the caller's array directly, with no copying. That is possible because the count
        // equals the number of named parameters, so no slot is empty and no default is needed. The
        // array must outlive this object.
        slots_ = args;
        if (sig.varkw) varkw_ = py::dict();
        return;
    }
    PyObject** slots = inline_;
    if (sig.size() > kInlineSlots) {
        heap_.assign(static_cast<size_t>(sig.size()), nullptr);
        slots = heap_.data();
    } else {
        std::fill(inline_, inline_ + kInlineSlots, nullptr);
    }
    slots_ = slots;
    // Surplus positional arguments are left out here; they go to the *args tuple, or are reported
    // further down if there is none.
    const Py_ssize_t npos = nargs < sig.n_positional ? nargs : sig.n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (sig.varargs) {
        Py_ssize_t extra = nargs > sig.n_positional ? nargs - sig.n_positional : 0;
        varargs_ = py::reinterpret_steal<py::tuple>(steal(PyTuple_New(extra)).release());
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyObject* item = args[sig.n_positional + i];
            // PyTuple_SET_ITEM steals a reference, while the caller's array merely lends its
            // items.
            Py_INCREF(item);
            PyTuple_SET_ITEM(varargs_.ptr(), i, item);
        }
    }
    if (sig.varkw) varkw_ = py::dict();

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // Vectorcall places keyword values right after the positional ones, in the order of
        // kwnames. With two positional arguments, the first keyword's value is args[2].
        PyObject* value = args[nargs + k];
        Py_ssize_t found = -1;
        // Identity is tried first, as keyword names in calls are normally interned like those of
        // the signature. The slower comparison of text follows for names built at run time. Both
        // start after the positional-only parameters.
        for (Py_ssize_t i = sig.n_posonly; i < sig.size(); ++i) {
            if (sig.names[i].ptr() == key) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            for (Py_ssize_t i = sig.n_posonly; i < sig.size(); ++i) {
                int eq = PyUnicode_Compare(sig.names[i].ptr(), key);
                if (eq == 0) {
                    found = i;
                    break;
                }
            }
        }
        if (found < 0) {
            // Comes before the positional-only check: with **kwargs, a keyword that shares its
            // name with a positional-only parameter is collected and is no error, as in Python.
            if (sig.varkw) {
                if (PyDict_SetItem(varkw_.ptr(), key, value) < 0) throw_error();
                continue;
            }
            for (Py_ssize_t i = 0; i < sig.n_posonly; ++i) {
                if (PyUnicode_Compare(sig.names[i].ptr(), key) == 0) {
                    type_error(sig.qualname +
                               "() got some positional-only arguments passed as keyword arguments: '" +
                               std::string(utf8(key)) + "'");
                }
            }
            type_error(sig.qualname + "() got an unexpected keyword argument '" +
                       std::string(utf8(key)) + "'");
        }
        // Defaults have not been filled in yet, so a slot in use means the argument was also
        // passed by position or under the same keyword.
        if (slots[found]) {
            type_error(sig.qualname + "() got multiple values for argument '" +
                       std::string(utf8(key)) + "'");
        }
        slots[found] = value;
    }

    // Checked after the keywords, so that an unknown keyword is reported before a surplus of
    // positional arguments and the message can count the keyword-only arguments given.
    if (nargs > sig.n_positional && !sig.varargs) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = sig.n_positional; i < sig.size(); ++i) kwonly_given += slots[i] != nullptr;
        std::string count;
        bool plural;
        // For f(a, b=1) called with three arguments this gives "f() takes from 1 to 2 positional
        // arguments but 3 were given".
        if (sig.n_required_positional < sig.n_positional) {
            plural = true;
            count = "from " + std::to_string(sig.n_required_positional) + " to " +
                    std::to_string(sig.n_positional);
        } else {
            plural = sig.n_positional != 1;
            count = std::to_string(sig.n_positional);
        }
        std::string kwonly_note;
        if (kwonly_given) {
            // Added when keyword-only arguments were passed too: for f(a, *, k) called as f(1, 2,
            // k=3) the message reads "f() takes 1 positional argument but 2 positional arguments
            // (and 1 keyword-only argument) were given".
            kwonly_note = std::string(" positional argument") + (nargs != 1 ? "s" : "") + " (and " +
                          std::to_string(kwonly_given) + " keyword-only argument" +
                          (kwonly_given != 1 ? "s" : "") + ")";
        }
        type_error(sig.qualname + "() takes " + count + " positional argument" + (plural ? "s" : "") +
                   " but " + std::to_string(nargs) + kwonly_note + " " +
                   (nargs == 1 && !kwonly_given ? "was" : "were") + " given");
    }

    std::vector<std::string> missing;
    for (Py_ssize_t i = 0; i < sig.n_required_positional; ++i) {
        if (!slots[i]) missing.emplace_back(utf8(sig.names[i]));
    }
    if (!missing.empty()) {
        type_error(sig.qualname + "() missing " + std::to_string(missing.size()) +
                   " required positional argument" + (missing.size() != 1 ? "s" : "") + ": " +
                   quoted_names(missing));
    }
    // The list is still empty here, since missing positional arguments have already thrown.
    for (Py_ssize_t i = sig.n_positional; i < sig.size(); ++i) {
        if (sig.kwonly_required[i - sig.n_positional] && !slots[i]) missing.emplace_back(utf8(sig.names[i]));
    }
    if (!missing.empty()) {
        type_error(sig.qualname + "() missing " + std::to_string(missing.size()) +
                   " required keyword-only argument" + (missing.size() != 1 ? "s" : "") + ": " +
                   quoted_names(missing));
    }
    // Borrowed: the function owns its signature for as long as it is called.
    if (sig.any_default) {
        for (Py_ssize_t i = 0; i < sig.size(); ++i) {
            if (!slots[i]) slots[i] = sig.defaults[static_cast<size_t>(i)].ptr();
        }
    }
}

// Reads an argument as a Python condition, so a nonempty list counts as true. `dflt` answers for a
// null slot; an explicit None is an object and counts as false. An error raised by __bool__ is
// thrown on.
bool Args::truth(Py_ssize_t i, bool dflt) const {
    PyObject* v = slot(i);
    if (!v) return dflt;
    int r = PyObject_IsTrue(v);
    if (r < 0) throw_error();
    return r != 0;
}

// ---------------------------------------------------------------------------
// The binding layer's own types
// ---------------------------------------------------------------------------

namespace {

// A type of ours that only C++ creates instances of: collected, immutable,
// and refused to Python code that calls it.
PyTypeObject* internal_type(const char* name, size_t size, unsigned long flags, PyType_Slot* slots) {
    PyType_Spec spec = {
        name,
        static_cast<int>(size),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                  Py_TPFLAGS_DISALLOW_INSTANTIATION | flags),
        slots,
    };
    // The slots array is copied into the type and may be a local of the caller. The method and
    // getset tables it points to must live as long as the type, because the descriptors made from
    // them keep pointers to their entries.
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw_error();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace

// ---------------------------------------------------------------------------
// The function type
// ---------------------------------------------------------------------------
//
// A callable that behaves as a Python function does where callers can see
// it: __name__, __qualname__, __module__, __doc__, a __dict__, binding as a
// method through the descriptor protocol, and vectorcall.  Each function
// holds its module (for the module's state) and its own signature, so no
// C++ static outlives a module object.

namespace {

// The Python object references and `sig` belong to the object and are released in
// function_dealloc. A plain function sets `impl` and leaves both closure fields null; a closure
// leaves `impl` null, so closure_impl tells which kind it is.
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
        // The count must go through PyVectorcall_NARGS, since nargsf may carry a flag bit beside
        // the number. The signature errors thrown here are handled by guard along with those of
        // the body.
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

// Visits each Python reference the object owns, including its type, which instances of heap types
// hold. The collector compares these visits with the reference counts, so a new owned field must
// be added here, and references that function_clear keeps are visited all the same.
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
    // Untracked first, so that a collection set off by the releases below does not walk a
    // half-dismantled object. Weak references are cleared next, while the fields their callbacks
    // might cause to be read are still whole.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->modname);
    delete f->sig;
    // The type is read before the memory is freed and released after it, as the instance's
    // reference may be the last that keeps the type alive.
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// Lookup through an instance gives a bound method, and lookup through the class gives the function
// itself, for which obj is null.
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
    // A string returned from __reduce__ names a global to look up, and copying then gives the same
    // object back. A qualified name with "<locals>" in it cannot be looked up, so pickling refuses
    // a closure as it does a nested Python function.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

// The three offset entries are not for Python code to read: PyType_FromSpec takes from them where
// the dict, the weak reference list and the vectorcall pointer lie in the object.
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

// Made on first use and kept for the life of the process. If making it throws, the static stays
// uninitialised and the next call tries again.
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

py::object make_function(py::handle module, const std::string& modname, const char* name,
                         const std::string& qualname, const char* spec, const char* doc, Impl impl) {
    // Everything that can throw is made before the object. PyObject_GC_New leaves the fields
    // unset, so a failure between it and the last assignment would release garbage pointers; from
    // there on references are just handed over.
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
    // Tracked last, because the collector may call function_traverse on a tracked object and reads
    // its fields.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

}  // namespace

// Makes an ordinary function without a body and then adds the kept value and the closure's body,
// which function_vectorcall looks for first. `captured` must be an object, not null, and the
// function takes its own reference to it.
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

// ---------------------------------------------------------------------------
// Module state and definition
// ---------------------------------------------------------------------------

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

// Takes ownership and replaces a state installed earlier, which is deleted. The module's memory
// starts out zeroed, and deleting null does nothing, so the first installation needs no special
// case.
void install_state(PyObject* module, std::unique_ptr<ModuleState> state) {
    void* raw = PyModule_GetState(module);
    if (!raw) throw_error();
    auto** slot = static_cast<ModuleState**>(raw);
    delete *slot;
    *slot = state.release();
}

int traverse_module_state(PyObject* module, visitproc visit, void* arg) {
    void* raw = PyModule_GetState(module);
    // The collector can reach a module before its state is installed or after it was freed; both
    // count as nothing to visit.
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

// Serves both clearing and the end of the module, so it can run twice for one module. Setting the
// pointer to null makes the second run harmless.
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

// Makes a function of this module without storing it; def and ClassBuilder put the result where it
// belongs. At module level, def passes the name as the qualified name as well.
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

// Runs a module's set-up and answers in the form a Py_mod_exec slot expects: 0, or -1 with an
// error pending.
int run_exec(PyObject* module, void (*exec)(Module&)) noexcept {
    PyObject* r = guard([&]() -> PyObject* {
        Module m(module);
        exec(m);
        // Serves merely as a non-null sign of success. No reference is taken and none is released,
        // so it must not be treated as an owned result.
        return Py_None;
    });
    return r ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Classes with Python bases
// ---------------------------------------------------------------------------

py::object most_derived_metaclass(py::tuple bases) {
    PyObject* winner = reinterpret_cast<PyObject*>(&PyType_Type);
    for (py::handle base : bases) {
        PyObject* meta = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner), reinterpret_cast<PyTypeObject*>(meta)))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(meta), reinterpret_cast<PyTypeObject*>(winner))) {
            winner = meta;
            continue;
        }
        type_error(
            "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
            "the metaclasses of all its bases");
    }
    return py::reinterpret_borrow<py::object>(winner);
}

// Collects a class body in a dict until build is called. `qualname` matters for nested classes,
// such as "Outer.Inner"; without it the plain name is used, and methods get their qualified names
// from it.
ClassBuilder::ClassBuilder(const Module& module, const char* name, py::tuple bases, const char* doc,
                           const char* qualname)
    : module_(module), name_(name), qualname_(qualname ? qualname : name), bases_(std::move(bases)) {
    namespace_["__module__"] = py::str(module.name());
    namespace_["__qualname__"] = py::str(qualname_);
    if (doc) namespace_["__doc__"] = py::str(doc);
}

py::object ClassBuilder::function(const char* name, const char* spec, const char* doc, Impl impl) {
    std::string qual = qualname_ + "." + name;
    return module_.function(name, qual.c_str(), spec, doc, impl);
}

// A later entry of the same name replaces the earlier one, as in a class body.
ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    namespace_[py::str(name)] = value;
    return *this;
}

ClassBuilder& ClassBuilder::method(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, function(name, spec, doc, impl));
}

ClassBuilder& ClassBuilder::classmethod(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, steal(PyClassMethod_New(function(name, spec, doc, impl).ptr())));
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, const char* spec, const char* doc, Impl impl) {
    return attr(name, steal(PyStaticMethod_New(function(name, spec, doc, impl).ptr())));
}

// Without a setter the property gets None for fset and assignment raises AttributeError. There is
// no deleter. The getter's parameter list is "self" and the setter's "self, value", so the bodies
// find them in slots 0 and 1.
ClassBuilder& ClassBuilder::property(const char* name, const char* doc, Impl getter, Impl setter) {
    py::object fget = function(name, "self", doc, getter);
    py::object fset = setter ? function(name, "self, value", nullptr, setter) : py::none();
    py::object prop = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
    return attr(name, prop);
}

// Calls the metaclass as a class statement does at its end, so __set_name__ and __init_subclass__
// hooks run. The namespace is copied by `type`, so entries added to the builder afterwards do not
// reach the class.
py::object ClassBuilder::build() {
    py::object meta = most_derived_metaclass(bases_);
    return meta(py::str(name_), bases_, namespace_);
}

// ---------------------------------------------------------------------------
// Lazy iteration
// ---------------------------------------------------------------------------

namespace {

// `producer` is owned, and null means the iteration is over. `running` is true while a step is
// under way and guards the producer against being re-entered or deleted during it.
struct GeneratorObject {
    PyObject_HEAD
    Producer* producer;
    PyObject* name;
    PyObject* qualname;
    bool running;
};

// The names are left out because strings cannot be part of a cycle. The producer's references are
// reported by the producer itself.
int generator_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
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
    PyObject_GC_UnTrack(self);
    delete g->producer;
    g->producer = nullptr;
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyObject_GC_Del(self);
    Py_DECREF(type);
}

// A step can run Python code that calls next or close on this same generator. Both ask here first
// and return null with the ValueError pending.
bool refuse_if_running(GeneratorObject* g) {
    if (!g->running) return false;
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return true;
}

PyObject* generator_next(PyObject* self) {
    auto* g = reinterpret_cast<GeneratorObject*>(self);
    if (refuse_if_running(g)) return nullptr;
    // Null without a pending error is how tp_iternext reports the end, so a finished generator
    // keeps on ending quietly.
    if (!g->producer) return nullptr;
    // The step may drop the last outside reference to the generator.
    py::object keep = borrow(self);
    g->running = true;
    // A null object from the producer means exhausted and passes through as null with no error
    // set. A thrown exception also gives null, but with the error pending, so the caller can tell
    // the two apart.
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

// Ends the iteration early and releases what the producer holds. Closing again, or closing a
// finished generator, does nothing, as deleting null has no effect.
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

// Wraps a producer as a Python iterator. The unique_ptr gives it up only after the allocation has
// succeeded, so an earlier failure still frees it. As with functions, the fields are complete
// before the collector is told of the object.
py::object make_generator(const char* name, const char* qualname, std::unique_ptr<Producer> producer) {
    PyTypeObject* type = generator_type();
    py::object n = intern(name), q = intern(qualname);
    auto* g = PyObject_GC_New(GeneratorObject, type);
    if (!g) throw_error();
    g->producer = producer.release();
    g->name = n.release().ptr();
    g->qualname = q.release().ptr();
    g->running = false;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(g));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

}  // namespace vandra
