// Owning collections for hot loops: references held in place, without a
// handle object or a heap allocation per element for the usual sizes.
#pragma once

#include "core/core.hpp"
#include "core/smallvec.hpp"

#include <utility>
#include <vector>

namespace vandra {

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
