#include "core/holder.hpp"

namespace vandra {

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

void* Holder::operator new(size_t size) {
    void* p = ::operator new(size);
    constructing = {static_cast<char*>(p), static_cast<char*>(p) + size, nullptr};
    return p;
}

void Holder::operator delete(void* ptr) noexcept { ::operator delete(ptr); }

Holder::Holder() {
    char* self = reinterpret_cast<char*>(this);
    if (self >= constructing.begin && self < constructing.end) constructing.holder = this;
}

Holder::~Holder() {
    if (constructing.holder == this) constructing = {};
}

void Holder::enrol(py::object* ref) noexcept {
    char* at = reinterpret_cast<char*>(ref);
    Holder* holder = constructing.holder;
    if (!holder || at < constructing.begin || at >= constructing.end) return;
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

int Holder::traverse(visitproc visit, void* arg) const {
    for (size_t i = 0; i < n_inline_; ++i) Py_VISIT(inline_[i]->ptr());
    for (py::object* ref : more_) Py_VISIT(ref->ptr());
    return 0;
}

void Holder::clear() {
    for (size_t i = 0; i < n_inline_; ++i) {
        py::object drop = std::move(*inline_[i]);
    }
    for (py::object* ref : more_) {
        py::object drop = std::move(*ref);
    }
}

}  // namespace vandra
