// Key paths and tables: Find._build_dict, Find._populate_path and
// GroupKeys.group_keys.
#include "utils/objects/objects.hpp"

namespace vandra::objects {
namespace {

using namespace pybind11::literals;

// Translates between key paths and tables of named values. group_keys lines found paths up with
// requirement paths and collects one dict of group names to values per found path.
// find_populate_path goes the other way, putting such values into requirement paths through
// concrete_path. Both name a value after the first named group of its expression. find_build_dict
// stands apart and walks an object down a key path. Nothing is kept between calls.
State& state(Args& a) { return a.state<State>(); }

py::object compile_or_raise(const State& st, py::handle text) {
    PyObject* compiled = PyObject_CallOneArg(st.re_compile.ptr(), text.ptr());
    if (compiled) return steal(compiled);
    // Only Exception subclasses are turned into ValueError; a KeyboardInterrupt passes unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    py::object cause = take_error();
    raise_from(call(borrow(PyExc_ValueError), format("'{v}' is not a valid regex expression", "v"_a = text)), cause);
}

// The name of the first named group of a compiled expression.
py::object first_group_name(const State& st, py::handle regex) {
    py::object groupindex = get_attr(regex, st.n_groupindex);
    // Listing the mapping gives its keys in group order: '(?P<a>x)(?P<b>y)' gives ['a', 'b'], of
    // which 'a' is used. The expression must have at least one named group.
    py::object names = steal(PySequence_List(groupindex.ptr()));
    return list_item(names, 0);
}

bool equals_text(py::handle value, py::handle text) {
    // The direct comparison is kept to exact str, as a subclass may define its own __eq__.
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_Compare(value.ptr(), text.ptr()) == 0;
    return truth(equals(value, text));
}

// The group value of `name` in `mapping`, or a null object.
py::object group_value(py::handle mapping, py::handle name) {
    // Testing first keeps a missing name (null object) apart from a name whose value is None.
    int has = PySequence_Contains(mapping.ptr(), name.ptr());
    if (has < 0) throw_error();
    if (!has) return py::object();
    return steal(PyObject_GetItem(mapping.ptr(), name.ptr()));
}

// One requirement path made concrete for one mapping of group values; false
// when a group value does not fit its expression.
bool concrete_path(const State& st, py::handle req_path, py::handle mapping, py::handle device, py::handle out) {
    // After a false result `out` may be partly filled, so the caller must drop it.
    bool kept = true;
    for_each(req_path, [&](py::handle item) {
        if (is_operator(st, item)) {
            // Adds nothing, so the concrete path is shorter than the requirement path.
            if (is_notexists(st, item)) return true;
            py::object value = get_attr(item, st.n_value);
            if (!PyUnicode_Check(value.ptr())) {
                append(out, value);
                return true;
            }
            if (equals_text(value, st.text_uut)) {
                append(out, device);
                return true;
            }
            py::object regex = get_attr(item, st.n_regex);
            if (truth(regex) && starts_with(value, st.text_open)) {
                py::object name = first_group_name(st, regex);
                py::object found = group_value(mapping, name);
                if (!found) {
                    // Without a value for the group the pattern text itself stays in the path.
                    append(out, value);
                    return true;
                }
                // Uses the item's own equality, so a Not inverts the test. The value is tested as
                // text but appended unchanged: 5 is checked as '5' and goes into the path as 5.
                if (!truth(equals(item, text_of(found)))) {
                    kept = false;
                    return false;
                }
                append(out, found);
                return true;
            }
            append(out, value);
            return true;
        }
        if (!PyUnicode_Check(item.ptr())) {
            append(out, item);
            return true;
        }
        if (equals_text(item, st.text_uut)) {
            append(out, device);
            return true;
        }
        if (starts_with(item, st.text_open)) {
            // A plain text has no compiled expression at hand, so it is compiled here, and a bad
            // one raises instead of being taken literally.
            py::object regex = compile_or_raise(st, item);
            py::object name = first_group_name(st, regex);
            py::object found = group_value(mapping, name);
            if (!found) {
                append(out, item);
                return true;
            }
            // match is anchored at the start only, so '(?P<n>\d)' accepts '12'.
            if (!truth(call_method(regex, st.n_match, text_of(found)))) {
                kept = false;
                // Returning false ends the walk over the path; `kept` carries the reason out of
                // the callback.
                return false;
            }
            append(out, found);
            return true;
        }
        append(out, item);
        return true;
    });
    return kept;
}

}  // namespace

py::object find_build_dict(Args& a) {
    const State& st = state(a);
    py::handle self = a[0], from = a[1], keys = a[2], index = a[3];
    // For nested dicts, keys ['a', 'b', 'c'] with index 2 gives from['a']['b']. A negative index
    // never reaches 0, so the walk then ends when the keys run out.
    if (!truth(keys) || truth(equals(index, py::int_(0)))) return borrow(from);
    RecursionGuard guard(" while walking a key path");
    py::object taken, rest;
    if (PyDict_Check(from.ptr())) {
        py::object key = steal(PySequence_GetItem(keys.ptr(), 0));
        taken = steal(PyObject_GetItem(from.ptr(), key.ptr()));
        rest = steal(PySequence_GetSlice(keys.ptr(), 1, PY_SSIZE_T_MAX));
    } else {
        // Any other object uses up two keys in one step: ['info', 0] reads from.info[0]. The
        // second key is fetched first, so a single leftover key fails before any attribute is
        // read.
        py::object second = steal(PySequence_GetItem(keys.ptr(), 1));
        py::object first = steal(PySequence_GetItem(keys.ptr(), 0));
        if (!PyUnicode_Check(first.ptr())) {
            PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(first.ptr())->tp_name);
            throw_error();
        }
        py::object attr = get_attr(from, first);
        taken = steal(PyObject_GetItem(attr.ptr(), second.ptr()));
        rest = steal(PySequence_GetSlice(keys.ptr(), 2, PY_SSIZE_T_MAX));
    }
    py::object next_index = steal(PyNumber_Subtract(index.ptr(), py::int_(1).ptr()));
    // Called as a method, so an override in a subclass sees each step.
    return call_method(self, st.n__build_dict, taken, rest, next_index);
}

py::object find_populate_path(Args& a) {
    const State& st = state(a);
    py::handle path = a[1], keys = a[2];
    py::handle device = a.get(3, py::none());
    // An empty path comes back as the same object, not as a copy.
    if (!truth(path)) return borrow(path);
    // Removes duplicates when several mappings lead to the same concrete path. Its elements must
    // therefore be hashable, and the order of the result is not that of `path`.
    py::object collected = steal(PySet_New(nullptr));
    for_each(keys, [&](py::handle mapping) {
        // Each mapping is combined with each requirement path: 2 mappings and 3 paths give at most
        // 6 results. `path` is walked once per mapping, so it must be iterable repeatedly.
        for_each(path, [&](py::handle req_path) {
            py::object concrete = new_list();
            if (concrete_path(st, req_path, mapping, device, concrete)) {
                py::object as_tuple = steal(PyList_AsTuple(concrete.ptr()));
                if (PySet_Add(collected.ptr(), as_tuple.ptr()) < 0) throw_error();
            }
            return true;
        });
        return true;
    });
    py::object out = new_list();
    for_each(collected, [&](py::handle t) {
        append(out, steal(PySequence_List(t.ptr())));
        return true;
    });
    return out;
}

py::object group_keys(Args& a) {
    const State& st = state(a);
    py::handle source = a[1], reqs = a[2];
    const bool all_keys = a.truth(4, false);
    py::object sources;
    if (all_keys) {
        sources = borrow(source);
    } else {
        sources = steal(PyList_New(1));
        // The macro takes over the reference, hence the release; the slot of the new list is still
        // empty.
        PyList_SET_ITEM(sources.ptr(), 0, borrow(source).release().ptr());
    }
    py::object full = new_list();
    for_each(sources, [&](py::handle result) {
        py::object paths = new_list();
        for_each(result, [&](py::handle pair) {
            py::object value = steal(PySequence_GetItem(pair.ptr(), 0));
            py::object key_path = steal(PySequence_GetItem(pair.ptr(), 1));
            py::object tail = steal(PyList_New(1));
            PyList_SET_ITEM(tail.ptr(), 0, value.release().ptr());
            // The value becomes the last step: ('up', ['eth0', 'state']) turns into ['eth0',
            // 'state', 'up']. The addition makes a new list and leaves the source's path alone.
            append(paths, steal(PyNumber_Add(key_path.ptr(), tail.ptr())));
            return true;
        });
        append(full, paths);
        return true;
    });
    // Orders the lists of paths, not the paths within them. Requirements are then paired with the
    // sorted order, not with the order of the sources. Values that cannot be ordered against each
    // other raise here.
    if (PyList_Sort(full.ptr()) < 0) throw_error();

    py::object rows = new_list();
    // One iterator serves the whole loop, so each list of paths takes the next requirement.
    py::object req_iter = steal(PyObject_GetIter(reqs.ptr()));
    for_each(full, [&](py::handle full_paths) {
        PyObject* next = PyIter_Next(req_iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) throw_error();
            // Lists beyond the last requirement yield no rows.
            return false;
        }
        py::object req_path = steal(next);
        for_each(full_paths, [&](py::handle full_path) {
            py::object row = steal(PyDict_New());
            // Started afresh for each found path, so that its first step meets the first
            // requirement item. The shorter of the two ends the pairing.
            py::object items = steal(PyObject_GetIter(req_path.ptr()));
            for_each(full_path, [&](py::handle found) {
                PyObject* req_next = PyIter_Next(items.ptr());
                if (!req_next) {
                    if (PyErr_Occurred()) throw_error();
                    return false;
                }
                py::object req_item = steal(req_next);
                py::object operator_flag = is_operator(st, req_item) ? get_attr(req_item, st.n_regex)
                                                                      : py::object(py::bool_(false));
                const bool flagged = truth(operator_flag);
                // A literal step that equals its requirement names nothing. Operators with a regex
                // skip this test, since they would count as equal to whatever they match and their
                // value would be lost.
                if (!flagged && truth(equals(found, req_item))) return true;
                py::object expression;
                if (PyUnicode_Check(req_item.ptr()) && starts_with(req_item, st.text_named_group)) {
                    expression = compile_or_raise(st, req_item);
                } else if (flagged) {
                    py::object value = get_attr(req_item, st.n_value);
                    // An operator whose expression does not open with a named group adds no
                    // column.
                    if (!PyUnicode_Check(value.ptr()) || !starts_with(value, st.text_named_group)) return true;
                    expression = operator_flag;
                } else {
                    return true;
                }
                py::object name = first_group_name(st, expression);
                // For '(?P<intf>\w+)' and 'eth0' this stores row['intf'] = 'eth0'. A name used
                // again later in the path overwrites the earlier value.
                if (PyDict_SetItem(row.ptr(), name.ptr(), found.ptr()) < 0) throw_error();
                return true;
            });
            // Added even when empty, so each paired path has its row.
            append(rows, row);
            return true;
        });
        return true;
    });
    return rows;
}

}  // namespace vandra::objects
