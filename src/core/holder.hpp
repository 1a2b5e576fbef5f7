// Python objects kept by C++ structures, shown to the collector.
#pragma once

#include "core/errors.hpp"

#include <cstddef>
#include <vector>

namespace vandra {

// Base of a heap-allocated C++ structure that keeps Python objects (module
// state, a generator's producer).  Its Held<> members register themselves
// while it is being constructed, so traverse() visits every one of them
// without a hand-written list that could miss a member.  Holders are made
// with the GIL held, as everything else that makes Python objects.
class Holder {
public:
    Holder();
    virtual ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    int traverse(visitproc visit, void* arg) const;
    // Drops every held reference (the collector breaking a cycle).
    void clear();

    static void* operator new(size_t size);
    static void operator delete(void* ptr) noexcept;

    // Called by Held's constructors.
    static void enrol(py::object* ref) noexcept;

private:
    // Most holders keep a handful of objects: those need no allocation.
    static constexpr size_t kInline = 12;
    py::object* inline_[kInline];
    size_t n_inline_ = 0;
    std::vector<py::object*> more_;
};

// A reference kept by a Holder: declare state members as Held<> (any
// object) or Held<py::str> (interned names); plain arrays and nested structs
// of them work too, as long as they are stored inside the Holder.
template <class T = py::object>
class Held : public T {
public:
    Held() { Holder::enrol(this); }
    Held(T value) : T(std::move(value)) { Holder::enrol(this); }
    Held(const Held& other) : T(static_cast<const T&>(other)) { Holder::enrol(this); }
    Held& operator=(const Held& other) {
        T::operator=(static_cast<const T&>(other));
        return *this;
    }
    Held& operator=(T value) {
        T::operator=(std::move(value));
        return *this;
    }
};

using HeldStr = Held<py::str>;

}  // namespace vandra
