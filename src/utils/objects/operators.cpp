// Requirements and operators: R, Operator, Not, Contains, NotExists.
#include "utils/objects/objects.hpp"

namespace vandra::objects {
namespace {

// Implements how requirement operators compare, hash, copy and print. operator_init fills the
// attributes value, regex and parent on the Python object, and the comparison functions read them
// back at each call, so it must run first. compare is the entry for a search: it runs these
// functions directly while the operator classes still hold them, and otherwise leaves the work to
// Python equality. Not and Contains end in parent_eq, which honours a replaced Operator.__eq__.
State& state(Args& a) { return a.state<State>(); }

// Operator.__eq__ as the parent class holds it now.
py::object parent_eq(const State& st, py::handle self, py::handle other) {
    // Looked up at each call, not cached, so a method put on the class later takes effect. The
    // identity test only saves a Python call when nothing was replaced.
    py::object method = getattr_opt(st.Operator, st.n_eq);
    if (method && method.ptr() == st.fn_operator_eq.ptr()) return operator_eq(st, self, other);
    if (!method) raise(PyExc_AttributeError, "type object 'Operator' has no attribute '__eq__'");
    return call(method, self, other);
}

// `value in other.values()` of a dict.
bool in_dict_values(const State& st, py::handle dict, py::handle value) {
    // Only an exact dict is read directly, since a subclass may define its own values().
    if (PyDict_CheckExact(dict.ptr())) {
        bool found = false;
        for_each_item(st.maps, dict, [&](py::handle, py::handle v) {
            // The callback cannot stop the walk, so entries after a hit are passed over without
            // comparing them.
            if (found) return;
            int r = PyObject_RichCompareBool(v.ptr(), value.ptr(), Py_EQ);
            if (r < 0) throw_error();
            found = r != 0;
        });
        return found;
    }
    py::object values = call_method(dict, st.n_values);
    int r = PySequence_Contains(values.ptr(), value.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

py::object operator_repr(const State& st, py::handle self, const char* name) {
    py::object value = get_attr(self, st.n_value);
    // %U below needs a str, and PyObject_Format returns one or raises, whatever the type of value.
    py::object text = steal(PyObject_Format(value.ptr(), st.text_empty.ptr()));
    return steal(PyUnicode_FromFormat("%s('%U')", name, text.ptr()));
}

}  // namespace

// Subclasses count here, unlike in compare, which looks at the exact type.
bool is_operator(const State& st, py::handle obj) { return is_instance(obj, st.Operator); }
bool is_notexists(const State& st, py::handle obj) { return is_instance(obj, st.NotExists); }

// ---------------------------------------------------------------------------
// Comparisons
// ---------------------------------------------------------------------------

py::object operator_eq(const State& st, py::handle self, py::handle other) {
    py::object regex = get_attr(self, st.n_regex);
    // A falsy `other` never reaches the pattern: 10 is matched as text, while 0 or an empty text
    // is compared with value itself. The result may be a match object or None instead of a bool,
    // so callers take its truth.
    if (!regex.is_none() && truth(other)) {
        py::object text = text_of(other);
        return call_method(regex, st.n_match, text);
    }
    py::object value = get_attr(self, st.n_value);
    return equals(value, other);
}

py::object not_eq_(const State& st, py::handle self, py::handle other) {
    return py::bool_(!truth(parent_eq(st, self, other)));
}

py::object contains_eq(const State& st, py::handle self, py::handle other) {
    py::object value = get_attr(self, st.n_value);
    // None on either side gives false, even when both are None.
    if (value.is_none() || other.is_none()) return py::bool_(false);
    // The values of a dict are tried first; the containment test below then covers its keys.
    if (PyDict_Check(other.ptr()) && in_dict_values(st, other, value)) return py::bool_(true);
    if (is_iterable(st, other)) {
        // For a text this is a substring test: value 'bc' is found in 'abcd'.
        int r = PySequence_Contains(other.ptr(), value.ptr());
        if (r < 0) {
            // A value that cannot be in `other` at all (a number in a text,
            // an unhashable value in a set) is simply not contained.
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
            PyErr_Clear();
        } else if (r) {
            return py::bool_(true);
        }
    }
    // Not being contained does not settle it: value 5 against 5 is not iterable and matches only
    // here.
    return parent_eq(st, self, other);
}

py::object notexists_eq(const State& st, py::handle self, py::handle other) {
    (void)other;
    // The answer depends on parent, not on `other`. operator_init leaves parent as None, so it has
    // to be set before the comparison means anything.
    py::object parent = get_attr(self, st.n_parent);
    py::object value = get_attr(self, st.n_value);
    if (PyDict_Check(parent.ptr())) {
        // A dict's own methods are no entries of it: only its keys count.
        int r = PyDict_CheckExact(parent.ptr()) ? PyDict_Contains(parent.ptr(), value.ptr())
                                                : PySequence_Contains(parent.ptr(), value.ptr());
        if (r < 0) throw_error();
        return py::bool_(r == 0);
    }
    py::object name = text_of(value);
    // Here a falsy attribute counts as missing, whereas a dict key whose value is None counts as
    // existing.
    py::object found = getattr_opt(parent, name);
    return py::bool_(!found || !truth(found));
}

py::object compare(Search& s, py::handle a, py::handle b) {
    if (s.own_operators) {
        const State& st = s.st;
        auto own = [&](py::handle op, py::handle other) -> py::object {
            // Exact types only: a subclass may bring its own __eq__, so it gets a null result here
            // and goes on to equals.
            auto of = [&](py::handle cls) { return reinterpret_cast<PyObject*>(Py_TYPE(op.ptr())) == cls.ptr(); };
            if (of(st.Operator)) return operator_eq(st, op, other);
            if (of(st.Not)) return not_eq_(st, op, other);
            if (of(st.Contains)) return contains_eq(st, op, other);
            if (of(st.NotExists)) return notexists_eq(st, op, other);
            return py::object();
        };
        if (py::object r = own(a, b)) return r;
        // A built-in value leaves the comparison to the operator on the right.
        auto is = [&](PyTypeObject& type) { return Py_TYPE(a.ptr()) == &type; };
        // Only types whose __eq__ is known to decline an operator are listed. Any other left
        // operand may have an opinion of its own, so equals must ask it first.
        if (is(PyUnicode_Type) || is(PyLong_Type) || is(PyFloat_Type) || is(PyDict_Type) || is(PyList_Type) ||
            is(PyTuple_Type) || is(PyBool_Type) || a.is_none()) {
            if (py::object r = own(b, a)) return r;
        }
    }
    return equals(a, b);
}

// ---------------------------------------------------------------------------
// Method bodies
// ---------------------------------------------------------------------------

py::object r_init(Args& a) {
    const State& st = state(a);
    set_attr(a[0], st.n_args, a.varargs());
    set_attr(a[0], st.n_kwargs, a.varkw());
    return py::none();
}

py::object operator_init(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    py::handle value = a.get(1, py::none());
    set_attr(self, st.n_value, value);
    // Set before compiling, so that a failed compile leaves None and operator_eq compares value
    // instead.
    set_attr(self, st.n_regex, py::none());
    set_attr(self, st.n_parent, py::none());
    if (PyUnicode_Check(value.ptr()) && starts_with(value, st.text_open)) {
        PyObject* compiled = PyObject_CallOneArg(st.re_compile.ptr(), value.ptr());
        if (compiled) {
            set_attr(self, st.n_regex, steal(compiled));
        } else {
            // A text that is no valid pattern is compared as plain text.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
            PyErr_Clear();
        }
    }
    return py::none();
}

py::object operator_hash(Args& a) {
    const State& st = state(a);
    py::object value = get_attr(a[0], st.n_value);
    // The hash is that of value, so an operator holding 'a' lands in the same dict slot as 'a'.
    // Subclasses of str and int may override __hash__ and take the method call below.
    if (PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr())) {
        Py_hash_t h = PyObject_Hash(value.ptr());
        if (h == -1) throw_error();
        return steal(PyLong_FromSsize_t(h));
    }
    return call_method(value, st.n_hash);
}

// Goes through Python equality, so the __eq__ of a subclass decides the match.
py::object operator_match(Args& a) { return equals(a[0], a[1]); }

py::object operator_eq_method(Args& a) { return operator_eq(state(a), a[0], a[1]); }

py::object operator_deepcopy(Args& a) {
    const State& st = state(a);
    py::handle self = a[0], memo = a[1];
    // The memo is keyed by the object's address, as copy.deepcopy does with id().
    py::object key = steal(PyLong_FromVoidPtr(self.ptr()));
    py::object known = call_method(memo, st.n_get, key);
    if (!known.is_none()) return known;
    py::object value = get_attr(self, st.n_value);
    py::object copied = call(st.copy_deepcopy, value, memo);
    // Calling the class runs its initialiser again: for operator_init the pattern is compiled anew
    // and parent is None in the copy.
    py::object made = call(type_of(self), copied);
    if (PyObject_SetItem(memo.ptr(), key.ptr(), made.ptr()) < 0) throw_error();
    return made;
}

py::object not_eq_method(Args& a) { return not_eq_(state(a), a[0], a[1]); }
// The name is fixed, so a subclass that inherits this repr also shows as Not.
py::object not_repr(Args& a) { return operator_repr(state(a), a[0], "Not"); }
py::object contains_eq_method(Args& a) { return contains_eq(state(a), a[0], a[1]); }
py::object notexists_eq_method(Args& a) { return notexists_eq(state(a), a[0], a[1]); }
py::object notexists_repr(Args& a) { return operator_repr(state(a), a[0], "NotExists"); }

}  // namespace vandra::objects
