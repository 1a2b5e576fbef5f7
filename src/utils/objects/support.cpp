// Helpers shared by the finder's parts: texts, pairs, dict lookups, the
// pattern cache of a search and the test of what a search may run itself.
#include "utils/objects/objects.hpp"

namespace vandra::objects {

// Supplies the small steps a search is built from, and decides how much of it may bypass Python
// method lookup. The Search constructor compares the methods in force with the module's own
// functions and records the outcome in flags, which compare and other users read later.
// PatternCache compiles each text object once and keeps failures as well as successes. An entry
// therefore leads either to pattern_matches or, when it holds an error, to raise_bad_pattern.
bool starts_with(py::handle text, py::handle prefix) {
    // A `text` that is no str raises TypeError instead of giving false, so callers check the type
    // first.
    Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0) throw_error();
    return r != 0;
}

void insert_front(const State& st, py::handle path, py::handle key) {
    // Changes the caller's list in place. Other types go through their own insert method, so an
    // override is respected.
    if (PyList_CheckExact(path.ptr())) {
        if (PyList_Insert(path.ptr(), 0, key.ptr()) < 0) throw_error();
        return;
    }
    call_method(path, st.n_insert, py::int_(0), key);
}

py::object item_or_null(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) return dict_lookup(mapping, key);
    // A dict subclass comes this way too, which keeps its __getitem__ and __missing__ in play.
    // Only KeyError becomes a null object; other errors travel on.
    PyObject* found = PyObject_GetItem(mapping.ptr(), key.ptr());
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error();
    PyErr_Clear();
    return py::object();
}

bool is_iterable(const State& st, py::handle obj) {
    auto is = [&](PyTypeObject& type) { return Py_TYPE(obj.ptr()) == &type; };
    // The exact-type tests merely spare common values the slower instance check. Texts and bytes
    // count as iterable.
    if (is(PyUnicode_Type) || is(PyList_Type) || is(PyTuple_Type) || is(PyDict_Type) || is(PySet_Type) ||
        is(PyFrozenSet_Type) || is(PyBytes_Type))
        return true;
    if (is(PyLong_Type) || is(PyFloat_Type) || is(PyBool_Type) || obj.is_none()) return false;
    return is_instance(obj, st.Iterable);
}

bool is_lookup_failure(const py::error_already_set& e) {
    // Subclasses of these match too. IndexError and TypeError do not, so they are not taken for a
    // failed lookup.
    return e.matches(PyExc_KeyError) || e.matches(PyExc_AttributeError) || e.matches(PyExc_AssertionError);
}

// ---------------------------------------------------------------------------
// Patterns
// ---------------------------------------------------------------------------

const PatternCache::Entry& PatternCache::get(const State& st, py::handle text) {
    for (const Entry& e : entries_) {
        // Compared by identity: equal texts in two objects get two entries. The entry's own
        // reference keeps the address from being reused for another text.
        if (e.text.ptr() == text.ptr()) return e;
    }
    Entry made;
    made.text = borrow(text);
    PyObject* compiled = PyObject_CallOneArg(st.re_compile.ptr(), text.ptr());
    if (compiled) {
        made.pattern = steal(compiled);
        made.match = get_attr(made.pattern, st.n_match);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        // The failure is stored, so asking again for the same text does not compile it again.
        made.error = take_error();
    }
    // A deque: entries handed out stay where they are as others are added.
    entries_.push_back(std::move(made));
    return entries_.back();
}

bool pattern_matches(const PatternCache::Entry& e, py::handle text) {
    // Requires an entry that compiled; for a bad pattern match was never set.
    return truth(call(e.match, text));
}

void raise_bad_pattern(const PatternCache::Entry& e) {
    py::object shown = steal(PyObject_Format(e.text.ptr(), nullptr));
    py::object message = steal(PyUnicode_FromFormat("'%U' is not a valid regex expression", shown.ptr()));
    raise_from(call(borrow(PyExc_ValueError), message), e.error);
}

// ---------------------------------------------------------------------------
// A search
// ---------------------------------------------------------------------------

namespace {

// Whether `name` on `self` resolves to our function `ours`.
bool resolves_to_ours(py::handle type, py::handle instance_dict, py::handle name, py::handle ours) {
    // An entry in the instance dict would hide a plain function of the class, so its mere presence
    // rules ours out.
    if (instance_dict) {
        int r = PyDict_Contains(instance_dict.ptr(), name.ptr());
        if (r < 0) throw_error();
        if (r) return false;
    }
    py::object found = getattr_opt(type, name);
    return found && found.ptr() == ours.ptr();
}

}  // namespace

Search::Search(State& st_, py::handle self_, py::handle filter_obj_, py::handle all_keys_)
    : st(st_), self(self_), filter(truth(filter_obj_)), filter_obj(filter_obj_), all_keys(all_keys_) {
    py::object type = type_of(self);
    // A class with its own __getattr__ or __getattribute__ has another slot here, and looking at
    // dicts would not tell what a lookup returns.
    if (Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr) {
        py::object dict;
        if (PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr)) {
            dict = steal(d);
        } else {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            // An object without a __dict__ is fine: dict stays null and only the class is
            // consulted.
            PyErr_Clear();
        }
        if (!dict || PyDict_Check(dict.ptr())) {
            py::object r_now = dict_lookup(PyModule_GetDict(st.module), st.n_R);
            // One replaced method turns off the whole group. Replacing the one under n__match
            // clears own_match but leaves own_descent as it is. R is checked as well, because the
            // module global can be rebound.
            own_descent = r_now.ptr() == st.R.ptr() &&
                          resolves_to_ours(type, dict, st.n_find, st.fn_find) &&
                          resolves_to_ours(type, dict, st.n_reset_keys, st.fn_reset_keys) &&
                          resolves_to_ours(type, dict, st.n__normalize_r, st.fn_normalize_r) &&
                          resolves_to_ours(type, dict, st.n__unhashable_intersection, st.fn_unhashable_intersection) &&
                          resolves_to_ours(type, dict, st.n__unhashable_remove, st.fn_unhashable_remove);
            own_match = resolves_to_ours(type, dict, st.n__match, st.fn_match) &&
                        resolves_to_ours(type, dict, st.n__formalize_loopable, st.fn_formalize_loopable);
        }
    }
    // Depends on the operator classes alone, so it is worked out for any kind of self. Like the
    // other flags it is a snapshot: a method replaced during the search is not noticed.
    own_operators = resolves_to_ours(st.Operator, py::handle(), st.n_eq, st.fn_operator_eq) &&
                    resolves_to_ours(st.Not, py::handle(), st.n_eq, st.fn_not_eq) &&
                    resolves_to_ours(st.Contains, py::handle(), st.n_eq, st.fn_contains_eq) &&
                    resolves_to_ours(st.NotExists, py::handle(), st.n_eq, st.fn_notexists_eq);
}

}  // namespace vandra::objects
