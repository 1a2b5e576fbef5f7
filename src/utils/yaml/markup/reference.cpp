// The reference markup %{path} and the extend-list markup built on it, with
// the helpers every actioner shares.
#include "utils/yaml/markup/markup.hpp"

namespace vandra::markup {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

py::object replace_all(const State& st, py::handle text, py::handle old, py::handle replacement) {
    // An exact str is replaced directly, with -1 meaning every occurrence; a str subclass goes
    // through its own replace method, which it may override.
    if (PyUnicode_CheckExact(text.ptr()) && PyUnicode_Check(old.ptr()) && PyUnicode_Check(replacement.ptr())) {
        return steal(PyUnicode_Replace(text.ptr(), old.ptr(), replacement.ptr(), -1));
    }
    PyObject* argv[] = {text.ptr(), old.ptr(), replacement.ptr()};
    return steal(PyObject_VectorcallMethod(st.n_replace.ptr(), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object group(const State& st, py::handle match, int n) {
    py::object number = steal(PyLong_FromLong(n));
    return call_method(match, st.n_group, number);
}

bool spans_whole(const State& st, py::handle match, py::handle data) {
    py::object start = call_method(match, st.n_start);
    py::object end = call_method(match, st.n_end);
    py::object span = steal(PySlice_New(start.ptr(), end.ptr(), nullptr));
    // For "%{a}" the slice from start to end is the whole text, for "x%{a}" it is not. The match
    // must come from this same data, or the positions mean nothing.
    py::object part = steal(PyObject_GetItem(data.ptr(), span.ptr()));
    return equals(part, data);
}

py::object dotted_index(const State& st, py::handle index) {
    py::object parts = steal(PyList_New(0));
    py::object it = steal(PyObject_GetIter(index.ptr()));
    while (PyObject* item = PyIter_Next(it.ptr())) {
        py::object owned = steal(item);
        if (PyList_Append(parts.ptr(), text_of(owned).ptr()) < 0) throw_error();
    }
    // PyIter_Next returns null both at the end and on an error, so the two are told apart here.
    if (PyErr_Occurred()) throw_error();
    return steal(PyUnicode_Join(st.text_dot.ptr(), parts.ptr()));
}

py::object markup_error(const State&, const char* head, py::handle dotted, py::handle markup) {
    // head becomes part of the format string, so it must not contain braces of its own.
    return format((std::string(head) + "{}\nMarkup: {}\n").c_str(), borrow(dotted), borrow(markup));
}

namespace {

constexpr const char* CAUGHT = "Caught error while processing markups: \nIndex:  ";
constexpr const char* RECURSION = "Detected recursion markup: \nIndex:  ";

py::object chainget(const State& st, py::handle tree, py::handle path) {
    py::object utils = module_global(st.module, st.n_utils);
    py::object fn = get_attr(utils, st.n_chainget);
    return call(fn, tree, path);
}

// The node at the index path of the markup, or nothing when the input tree
// holds no node there (a value under a key that markup changed, content of
// an included file).
py::object node_at(const State& st, py::handle original, py::handle index) {
    try {
        return chainget(st, original, index);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError) || e.matches(PyExc_IndexError) || e.matches(PyExc_TypeError)) return {};
        throw;
    }
}

// Finds a reference to the markup's own node or to one around it. With "%{a}" at ["a", "b"],
// elements is ["a"] and so is the head of the index, which means the value would contain its own
// markup. List positions in the index are ints while path elements are strings, so "l.0" never
// equals ["l", 0] in that second test.
bool is_recursion(const State& st, py::handle self, py::handle value, py::handle path, py::handle index) {
    py::object original = get_attr(self, st.n_original);
    py::object node = node_at(st, original, index);
    // Longer cycles end here too: with a: "%{b}" and b: "%{a}", write_back first puts "%{a}" at a,
    // and the next pass finds the value equal to the node.
    if (node && equals(value, node)) return true;
    py::object elements = call_method(path, st.n_split, st.text_dot);
    Py_ssize_t n = PyObject_Length(elements.ptr());
    if (n < 0) throw_error();
    py::object head = steal(PySequence_GetSlice(index.ptr(), 0, n));
    return equals(elements, head);
}

void remember(const State& st, py::handle self, py::handle key, py::handle value) {
    py::object seen = get_attr(self, st.n_markup_already_seen);
    if (PyDict_CheckExact(seen.ptr())) {
        dict_setdefault(seen, key, value);
        return;
    }
    call_method(seen, st.n_setdefault, key, value);
}

}  // namespace

// ---------------------------------------------------------------------------
// %{path}
// ---------------------------------------------------------------------------

py::object p_reference_markup(Args& a) { return reference_action(state(a), a[0], borrow(a[1]), borrow(a[2]), a[3]); }

py::object reference_action(const State& st, py::handle self, py::object match, py::object data, py::handle index) {
    int keys_flag = PySequence_Contains(data.ptr(), st.text_keys_call.ptr());
    if (keys_flag < 0) throw_error();
    // Cutting the marker shifts the text, so the old match no longer fits and the search is run
    // again on the shortened copy.
    if (keys_flag) {
        data = replace_all(st, data, st.text_keys_call, st.text_empty);
        match = call_method(module_global(st.module, st.pat_name[REFERENCE]), st.n_search, data);
    }
    if (!truth(match)) return py::none();

    py::object markup = group(st, match, 0);
    py::object path = group(st, match, 2);
    py::object value;
    try {
        value = chainget(st, get_attr(self, st.n_original), path);
    } catch (py::error_already_set& e) {
        // Only a KeyError is turned into a MarkupError here, with the original as its cause; other
        // errors go on to the caller.
        if (!e.matches(PyExc_KeyError)) throw;
        py::object error = call(module_global(st.module, st.n_MarkupError),
                                markup_error(st, CAUGHT, dotted_index(st, index), markup));
        raise_from(error, e.value());
    }
    if (is_recursion(st, self, value, path, index)) {
        raise(call(module_global(st.module, st.n_MarkupError),
                   markup_error(st, RECURSION, dotted_index(st, index), markup)));
    }
    // The stored spelling, "${a}" for "%{a}", does not match the base pattern, so the string loop
    // leaves it alone.
    py::object stored = replace_all(st, markup, st.text_ref_open, st.text_stored_open);

    // Text that is nothing but the markup yields the value itself, so a list stays a list and 80
    // stays an int.
    if (spans_whole(st, match, data)) {
        if (keys_flag) value = call_method(value, st.n_keys);
        remember(st, self, stored, value);
        return value;
    }
    // Inside longer text a list or dict is not written out: the stored spelling takes its place,
    // and remember keeps the value under it.
    if (PyList_CheckExact(value.ptr()) || PyDict_CheckExact(value.ptr())) {
        py::object text = replace_all(st, data, markup, stored);
        remember(st, self, stored, value);
        return text;
    }
    // Other values go in as text: "port-%{p}" with p = 80 gives "port-80".
    return replace_all(st, data, markup, text_of(value));
}

// ---------------------------------------------------------------------------
// %EXTEND_LIST{key, ...}
// ---------------------------------------------------------------------------

py::object p_extend_list_markup(Args& a) {
    State& st = state(a);
    py::handle self = a[0], match = a[1], index = a[3], locations = a.get(4, Py_None);
    py::object joined = steal(PyList_New(0));
    if (!truth(match)) return joined;
    py::object keys = call_method(group(st, match, 1), st.n_split, st.text_comma);
    py::object it = steal(PyObject_GetIter(keys.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object key = call_method(steal(raw), st.n_strip);
        // Each key is spelled as a reference, so "a, b" resolves %{a} and then %{b} by the
        // ordinary route.
        py::object reference = steal(PyUnicode_Concat(st.text_ref_open.ptr(), key.ptr()));
        reference = steal(PyUnicode_Concat(reference.ptr(), st.text_close.ptr()));
        PyObject* argv[] = {self.ptr(), reference.ptr(), index.ptr(), locations.ptr()};
        // The index passed is that of the extend markup, so a key naming a node around it is
        // caught as recursion. The count of 3 includes self; locations follows as a keyword.
        py::object resolved = steal(PyObject_VectorcallMethod(st.fn_name[F_RECURSE].ptr(), argv,
                                                              3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                              st.kw_locations.ptr()));
        // joined is a list made here, so extending it in place leaves the resolved nodes
        // unchanged: [1, 2] and [3] give [1, 2, 3], with order and duplicates kept.
        joined = steal(PySequence_InPlaceConcat(joined.ptr(), resolved.ptr()));
    }
    if (PyErr_Occurred()) throw_error();
    return joined;
}

}  // namespace vandra::markup
