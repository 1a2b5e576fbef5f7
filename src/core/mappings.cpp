/*
 * Reads, writes and walks mappings, using the dict C API where the type is known to behave as dict
 * and the mapping's own methods or item protocol otherwise. Values come back as owned references,
 * and a failed dict call is thrown as a C++ exception. ItemWalk needs the Mappings object only
 * while it is constructed.
 */
#include "core/mappings.hpp"

namespace vandra {

Mappings::Mappings() = default;

void Mappings::set_list_extend(py::object pattern, const char* prefix) {
    list_extend_pattern = std::move(pattern);
    list_extend_prefix = py::str(prefix);
}

py::object Mappings::get(py::handle mapping, py::handle key, py::handle dflt) const {
    if (!dflt) dflt = Py_None;
    if (is_plain(mapping)) {
        // Null means either an absent key or a failing __hash__ or __eq__; only the error
        // indicator tells them apart.
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return borrow(found);
        if (PyErr_Occurred()) throw_error();
        return borrow(dflt);
    }
    return call_method(mapping, name_get, key, dflt);
}

py::object Mappings::setdefault(py::handle mapping, py::handle key, py::handle dflt) const {
    if (is_plain(mapping)) {
        PyObject* found = PyDict_SetDefault(mapping.ptr(), key.ptr(), dflt.ptr());
        if (!found) throw_error();
        return borrow(found);
    }
    return call_method(mapping, name_setdefault, key, dflt);
}

void set_item(py::handle mapping, py::handle key, py::handle value) {
    // dict_alike plays no part here: a dict subtype goes through PyObject_SetItem, which honours
    // its own __setitem__.
    int r = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                                             : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw_error();
}

py::object Mappings::list_extend_target(py::handle key) const {
    if (!PyUnicode_Check(key.ptr())) return py::object();
    if (list_extend_prefix) {
        // Direction -1 tests the start of the key: with the prefix "%EXTEND_LIST{", the key
        // "hosts" gives 0 and returns null without running the pattern.
        Py_ssize_t prefixed = PyUnicode_Tailmatch(key.ptr(), list_extend_prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (prefixed < 0) throw_error();
        if (!prefixed) return py::object();
    }
    py::object match = call_method(list_extend_pattern, name_match, key);
    if (match.is_none()) return py::object();
    py::object groups = call_method(match, name_groups);
    return steal(PySequence_GetItem(groups.ptr(), 0));
}

// Sets exactly one of plain_ and iter_; next() chooses its path by plain_.
ItemWalk::ItemWalk(const Mappings& maps, py::handle mapping) {
    if (maps.is_plain(mapping)) {
        plain_.emplace(mapping);
        return;
    }
    py::object items = call_method(mapping, maps.name_items);
    iter_ = steal(PyObject_GetIter(items.ptr()));
}

bool ItemWalk::next(py::object& key, py::object& value) {
    if (plain_) return plain_->next(key, value);
    PyObject* raw = PyIter_Next(iter_.ptr());
    if (!raw) {
        if (PyErr_Occurred()) throw_error();
        return false;
    }
    py::object item = steal(raw);
    auto pair = unpack_pair(item);
    key = std::move(pair.first);
    value = std::move(pair.second);
    return true;
}

}  // namespace vandra
