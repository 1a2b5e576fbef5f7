// Owning iteration and item access over lists, tuples and dicts.
//
// Any call into caller code (__eq__, __hash__, __str__, __bool__, a
// callback) may free the last reference to a borrowed item or shrink the
// container being walked.  These helpers hand out owned references and
// re-read sizes at each step, the way the interpreter's own iterators do,
// and inline to the same loads a hand-written loop makes.  Module code uses
// them instead of PyList_GET_ITEM, PyTuple_GET_ITEM and PyDict_Next.
// The owning collections at the end hold many references in place for hot
// loops, without a handle object or a heap allocation per element.
#pragma once

#include "core/errors.hpp"
#include "core/smallvec.hpp"

#include <type_traits>
#include <utility>
#include <vector>

namespace vandra {

// list[i] of an exact list, owned; IndexError outside its current size.
inline py::object list_item(py::handle list, Py_ssize_t i) {
    if (i < 0 || i >= PyList_GET_SIZE(list.ptr())) raise(PyExc_IndexError, "list index out of range");
    return borrow(PyList_GET_ITEM(list.ptr(), i));
}

// tuple[i] of an exact tuple, owned; IndexError outside it.
inline py::object tuple_item(py::handle tuple, Py_ssize_t i) {
    if (i < 0 || i >= PyTuple_GET_SIZE(tuple.ptr())) raise(PyExc_IndexError, "tuple index out of range");
    return borrow(PyTuple_GET_ITEM(tuple.ptr(), i));
}

// True when list[i] is `obj` itself (an identity test, nothing kept).
inline bool list_item_is(py::handle list, Py_ssize_t i, py::handle obj) {
    return i >= 0 && i < PyList_GET_SIZE(list.ptr()) && PyList_GET_ITEM(list.ptr(), i) == obj.ptr();
}

// Sets list[i] (i within the list's size) to a new reference to `item`;
// the item it replaces is released after the store, as `list[i] = item`.
inline void list_store(py::handle list, Py_ssize_t i, py::handle item) {
    if (PyList_SetItem(list.ptr(), i, item.inc_ref().ptr()) < 0) throw_error();
}

// Fills slot i of a list or tuple just made with PyList_New/PyTuple_New
// (its slots still empty), taking a new reference to `item`.
inline void list_fill(py::handle fresh_list, Py_ssize_t i, py::handle item) {
    PyList_SET_ITEM(fresh_list.ptr(), i, item.inc_ref().ptr());
}
inline void tuple_fill(py::handle fresh_tuple, Py_ssize_t i, py::handle item) {
    PyTuple_SET_ITEM(fresh_tuple.ptr(), i, item.inc_ref().ptr());
}

namespace detail {
template <class F>
inline void call_item(F& body, const py::object& item, Py_ssize_t i) {
    if constexpr (std::is_invocable_v<F&, const py::object&, Py_ssize_t>) body(item, i);
    else body(item);
}
}  // namespace detail

// for i, item in enumerate(list): the list is held, its size re-read at
// each step (items appended meanwhile are visited, a shrink ends the walk),
// and each item is owned while `body` runs.  body(item) or body(item, i).
template <class F>
void for_each_in_list(py::handle list, F&& body) {
    py::object held = borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        py::object item = borrow(PyList_GET_ITEM(held.ptr(), i));
        detail::call_item(body, item, i);
    }
}

// for i, item in enumerate(tuple), each item owned while `body` runs.
template <class F>
void for_each_in_tuple(py::handle tuple, F&& body) {
    py::object held = borrow(tuple);
    const Py_ssize_t n = PyTuple_GET_SIZE(held.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = borrow(PyTuple_GET_ITEM(held.ptr(), i));
        detail::call_item(body, item, i);
    }
}

// for i, item in enumerate(iterable): exact lists and tuples walked in
// place, anything else through the iterator protocol.
template <class F>
void for_each_in(py::handle iterable, F&& body) {
    if (PyList_CheckExact(iterable.ptr())) return for_each_in_list(iterable, std::forward<F>(body));
    if (PyTuple_CheckExact(iterable.ptr())) return for_each_in_tuple(iterable, std::forward<F>(body));
    py::object iter = steal(PyObject_GetIter(iterable.ptr()));
    for (Py_ssize_t i = 0;; ++i) {
        PyObject* raw = PyIter_Next(iter.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw_error();
            return;
        }
        py::object item = steal(raw);
        detail::call_item(body, item, i);
    }
}

// The items of any iterable as an owned tuple: a snapshot that caller code
// cannot change while it is walked (an exact tuple is its own snapshot).
inline py::tuple snapshot(py::handle iterable) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(iterable.ptr())).release());
}

// The (key, value) pairs of a dict (or subclass, read as a dict), one at a
// time and owned: the dict is held, and a size changed between two steps
// raises the interpreter's RuntimeError.
class DictWalk {
public:
    explicit DictWalk(py::handle dict) : dict_(borrow(dict)), size_(PyDict_GET_SIZE(dict.ptr())) {}
    DictWalk(const DictWalk&) = delete;
    DictWalk& operator=(const DictWalk&) = delete;

    bool next(py::object& key, py::object& value) {
        if (PyDict_GET_SIZE(dict_.ptr()) != size_) [[unlikely]] {
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        PyObject *k, *v;
        if (!PyDict_Next(dict_.ptr(), &pos_, &k, &v)) return false;
        key = borrow(k);
        value = borrow(v);
        return true;
    }
    // The next key alone.
    bool next_key(py::object& key) {
        py::object ignored;
        return next(key, ignored);
    }

private:
    py::object dict_;
    Py_ssize_t size_;
    Py_ssize_t pos_ = 0;
};

// for key, value in dict.items(), both owned while `body` runs.
template <class F>
void for_each_dict_item(py::handle dict, F&& body) {
    DictWalk walk(dict);
    py::object key, value;
    while (walk.next(key, value)) body(key, value);
}

// dict.get(key) of a dict (or subclass, read as a dict): the value owned,
// or a null object when the key is absent; a failing __hash__/__eq__ raises.
inline py::object dict_lookup(py::handle dict, py::handle key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(dict.ptr(), key.ptr(), &found) < 0) throw_error();
    return py::reinterpret_steal<py::object>(found);
#else
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (found) return borrow(found);
    if (PyErr_Occurred()) throw_error();
    return py::object();
#endif
}

// dict.setdefault(key, dflt) of a dict (or subclass, read as a dict): the
// value the dict holds for key afterwards, owned.
inline py::object dict_setdefault(py::handle dict, py::handle key, py::handle dflt) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* result = nullptr;
    if (PyDict_SetDefaultRef(dict.ptr(), key.ptr(), dflt.ptr(), &result) < 0) throw_error();
    return py::reinterpret_steal<py::object>(result);
#else
    PyObject* result = PyDict_SetDefault(dict.ptr(), key.ptr(), dflt.ptr());
    if (!result) throw_error();
    return borrow(result);
#endif
}

// key in dict, for a dict (or subclass, read as a dict).
inline bool dict_has(py::handle dict, py::handle key) {
    int r = PyDict_Contains(dict.ptr(), key.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// type(obj), owned: keep this, not Py_TYPE(obj), across calls into caller
// code, which may reassign obj.__class__ and free the old class.
inline py::object type_of(py::handle obj) {
    return borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// (key, value) pairs taken from a mapping and held while caller code runs.
template <size_t N>
class HeldPairs {
public:
    HeldPairs() = default;
    HeldPairs(const HeldPairs&) = delete;
    HeldPairs& operator=(const HeldPairs&) = delete;
    ~HeldPairs() {
        for (size_t i = 0; i < pairs_.size(); ++i) {
            Py_DECREF(pairs_[i].first);
            Py_DECREF(pairs_[i].second);
        }
    }
    void push(PyObject* key, PyObject* value) { pairs_.push_back({Py_NewRef(key), Py_NewRef(value)}); }
    size_t size() const { return pairs_.size(); }
    py::handle key(size_t i) const { return pairs_[i].first; }
    py::handle value(size_t i) const { return pairs_[i].second; }

private:
    SmallVec<std::pair<PyObject*, PyObject*>, N> pairs_;
};

// Replaces items of a list in place, each replaced item released only when
// the batch ends: releasing one may run code that reaches what the caller
// still reads.
class ListRewrite {
public:
    explicit ListRewrite(py::handle list) : list_(list) {}
    ListRewrite(const ListRewrite&) = delete;
    ListRewrite& operator=(const ListRewrite&) = delete;
    ~ListRewrite() {
        for (size_t i = 0; i < n_inline_; ++i) Py_DECREF(inline_[i]);
        for (PyObject* old : spill_) Py_DECREF(old);
    }
    // list[i] = item, for i within the list's size.
    void set(Py_ssize_t i, PyObject* item) {
        PyObject* old = PyList_GET_ITEM(list_.ptr(), i);
        if (old == item) return;
        if (n_inline_ < kInline) inline_[n_inline_++] = old;
        else spill_.push_back(old);
        PyList_SET_ITEM(list_.ptr(), i, Py_NewRef(item));
    }

private:
    static constexpr size_t kInline = 16;
    py::handle list_;
    PyObject* inline_[kInline];
    size_t n_inline_ = 0;
    std::vector<PyObject*> spill_;
};

}  // namespace vandra
