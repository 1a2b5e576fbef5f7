/*
 * Parses a parameter list from text once, then binds the arguments of each call against the
 * result. The Signature constructor splits the text and stores names and defaults under one shared
 * index, positional parameters first. The Args constructor fills slots with that same index:
 * positional arguments, then keywords, then the error checks, and defaults last. Slots hold
 * borrowed pointers, so the signature and the caller's argument array must outlive the Args
 * object.
 */
#include "core/args.hpp"
#include "core/names.hpp"
#include "core/protocols.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vandra {

namespace {

// Strips spaces only, not tabs or newlines. Text of nothing but spaces becomes empty, which the
// Signature constructor skips.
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

// Does not return, and the binding code counts on that: the lines after a failed check assume that
// the check passed.
[[noreturn]] void type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    throw_error();
}

}  // namespace

namespace {

// Splits a parameter list at its top-level commas: quotes and brackets in
// a default hide theirs.
std::vector<std::string_view> split_parameters(std::string_view spec) {
    // The pieces are views into spec and keep their outer spaces: "a, sep=', ', b=(1, 2)" gives
    // "a", " sep=', '" and " b=(1, 2)".
    std::vector<std::string_view> items;
    int depth = 0;
    char quote = 0;
    size_t start = 0;
    for (size_t i = 0; i < spec.size(); ++i) {
        char c = spec[i];
        if (quote) {
            // Steps over the character after a backslash, so an escaped quote does not end the
            // string.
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
    // The last parameter has no comma after it. An empty spec also lands here and gives one empty
    // piece.
    items.push_back(spec.substr(start));
    return items;
}

// The value of a literal default, or a null object for any other text.
py::object literal_default(std::string_view text) {
    if (text == "None") return py::none();
    if (text == "True") return py::bool_(true);
    if (text == "False") return py::bool_(false);
    if (text == "()") return py::tuple();
    // The signature keeps this one object and lends it to calls that omit the argument, so a body
    // that changes it changes the default for later calls, as in Python.
    if (text == "[]") return py::list();
    if (text == "{}") return py::dict();
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < text.size(); ++i) {
            char c = text[i];
            // A backslash starts an escape only if another character stands before the closing
            // quote. In the four characters '\n' the index is 1, 1 + 2 < 4 holds, and one newline
            // is added.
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
        // The explicit length keeps a zero character from ending the string early.
        return steal(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "strict"));
    }
    std::string number(text);
    if (!number.empty() && (std::isdigit(static_cast<unsigned char>(number[0])) ||
                            (number.size() > 1 && number[0] == '-'))) {
        bool is_float = number.find_first_of(".eE") != std::string::npos;
        char* end = nullptr;
        PyObject* value = is_float ? nullptr : PyLong_FromString(number.c_str(), &end, 10);
        if (is_float) {
            py::object s = py::str(number);
            value = PyFloat_FromString(s.ptr());
        }
        if (value) return steal(value);
        // A failed parse leaves a Python error set. Clearing it lets the null result mean "not a
        // literal" with no exception pending.
        PyErr_Clear();
    }
    return py::object();
}

}  // namespace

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
            // Counts the names read so far: "a, /, b=None" gives 1 here, and ends with
            // n_positional 2 and n_required_positional 1.
            n_posonly = static_cast<Py_ssize_t>(pos_names.size());
            text += item;
            continue;
        }
        if (item == "*") {
            in_kwonly = true;
            text += item;
            continue;
        }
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
        // The first equals sign ends the name, so a quoted default may contain another one.
        size_t eq = item.find('=');
        bool has_default = eq != std::string_view::npos;
        py::object dflt;
        std::string_view name = item;
        if (has_default) {
            name = trim(item.substr(0, eq));
            std::string_view value = trim(item.substr(eq + 1));
            text += std::string(name) + "=" + (value.empty() ? std::string("...") : std::string(value));
            // dflt stays null for "name=" and for text that is not a literal. The parameter is
            // still optional, but its slot is left for the body to fill.
            if (!value.empty()) dflt = literal_default(value);
            if (dflt) any_default = true;
        } else {
            text += name;
        }
        if (in_kwonly) {
            kw_names.emplace_back(name);
            kw_defaults.push_back(std::move(dflt));
            // Has entries for keyword-only parameters alone, so its index is the parameter's index
            // minus n_positional.
            kwonly_required.push_back(!has_default);
        } else {
            pos_names.emplace_back(name);
            pos_defaults.push_back(std::move(dflt));
            if (has_default) seen_default = true;
            else if (seen_default) throw std::logic_error("non-default parameter follows default parameter");
            // The check above keeps required parameters in front, so the position of the last one
            // is also their count.
            if (!has_default) n_required_positional = static_cast<Py_ssize_t>(pos_names.size());
        }
    }
    n_positional = static_cast<Py_ssize_t>(pos_names.size());
    // Names and defaults are appended in the same order, so index i means the same parameter in
    // both. Interning lets Args match an interned keyword by pointer.
    for (auto& n : pos_names) names.push_back(intern(n.c_str()));
    for (auto& n : kw_names) names.push_back(intern(n.c_str()));
    for (auto& d : pos_defaults) defaults.push_back(std::move(d));
    for (auto& d : kw_defaults) defaults.push_back(std::move(d));
}

Args::Args(const Signature& sig, PyObject* module, PyObject* const* args, Py_ssize_t nargs,
           PyObject* kwnames)
    : module_(module) {
    // In a vectorcall the keyword values follow the positional ones in args, in the order of
    // kwnames, and nargs counts the positional ones alone.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // The common call: positional arguments only, all of them parameters.
    if (nkw == 0 && nargs <= sig.n_positional && nargs >= sig.n_required_positional &&
        sig.size() == nargs && !sig.varargs) {
        // With size() equal to nargs there are no keyword-only parameters and no gaps for
        // defaults, so slot i is args[i] and nothing is copied.
        slots_ = args;
        if (sig.varkw) varkw_ = py::dict();
        return;
    }
    PyObject** slots = inline_;
    // Slots must start null, since the later steps read null as "not given".
    if (sig.size() > kInlineSlots) {
        heap_.assign(static_cast<size_t>(sig.size()), nullptr);
        slots = heap_.data();
    } else {
        std::fill(inline_, inline_ + kInlineSlots, nullptr);
    }
    // slots_ may point into this object's own inline_, so a memberwise copy would still refer to
    // the old object.
    slots_ = slots;
    const Py_ssize_t npos = nargs < sig.n_positional ? nargs : sig.n_positional;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    if (sig.varargs) {
        // With two positional parameters and five arguments, three go into the tuple.
        // PyTuple_SET_ITEM takes over a reference, while args only lends its items, hence the
        // Py_INCREF.
        Py_ssize_t extra = nargs > sig.n_positional ? nargs - sig.n_positional : 0;
        varargs_ = py::reinterpret_steal<py::tuple>(steal(PyTuple_New(extra)).release());
        for (Py_ssize_t i = 0; i < extra; ++i) {
            PyObject* item = args[sig.n_positional + i];
            Py_INCREF(item);
            PyTuple_SET_ITEM(varargs_.ptr(), i, item);
        }
    }
    if (sig.varkw) varkw_ = py::dict();

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        Py_ssize_t found = -1;
        // Starts after the positional-only names, so with "a, /, **kw" a keyword a=2 goes into the
        // dict and not into the slot.
        for (Py_ssize_t i = sig.n_posonly; i < sig.size(); ++i) {
            if (sig.names[i].ptr() == key) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            // A key built at run time can be equal without being the same object, so the text is
            // compared before the name counts as unknown.
            for (Py_ssize_t i = sig.n_posonly; i < sig.size(); ++i) {
                int eq = PyUnicode_Compare(sig.names[i].ptr(), key);
                if (eq == 0) {
                    found = i;
                    break;
                }
            }
        }
        if (found < 0) {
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
        // Defaults are not filled in yet, so a full slot means that the caller already gave this
        // parameter, by position or by an earlier keyword.
        if (slots[found]) {
            type_error(sig.qualname + "() got multiple values for argument '" +
                       std::string(utf8(key)) + "'");
        }
        slots[found] = value;
    }

    // Comes after the keywords because the message counts the keyword-only ones given. "a, *, k"
    // called with (1, 2, k=3) reads: takes 1 positional argument but 2 positional arguments (and 1
    // keyword-only argument) were given.
    if (nargs > sig.n_positional && !sig.varargs) {
        Py_ssize_t kwonly_given = 0;
        for (Py_ssize_t i = sig.n_positional; i < sig.size(); ++i) kwonly_given += slots[i] != nullptr;
        std::string count;
        bool plural;
        // Optional positional parameters turn the count into a range: "a, b=1" called with three
        // arguments says "from 1 to 2".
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
    // missing is still empty here, because type_error does not return, so it can be used again.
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
        // Runs last, since the checks above need to see which slots the caller left null. A null
        // default keeps the slot null, and Args::get then supplies the body's value.
        for (Py_ssize_t i = 0; i < sig.size(); ++i) {
            if (!slots[i]) slots[i] = sig.defaults[static_cast<size_t>(i)].ptr();
        }
    }
}

bool Args::truth(Py_ssize_t i, bool dflt) const {
    PyObject* v = slot(i);
    // An argument passed as None is not null, so it gives false and not dflt.
    if (!v) return dflt;
    int r = PyObject_IsTrue(v);
    if (r < 0) throw_error();
    return r != 0;
}

}  // namespace vandra
