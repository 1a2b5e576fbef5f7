// A vector whose first N elements live inline, for the few small sequences a
// hot path makes per value: no trip to the C++ heap for them, and no work
// for the inline slots it does not use.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace vandra {

template <class T, size_t N>
class SmallVec {
public:
    SmallVec() = default;
    SmallVec(const SmallVec&) = delete;
    SmallVec& operator=(const SmallVec&) = delete;
    ~SmallVec() {
        if (spill_.empty()) {
            for (size_t i = 0; i < size_; ++i) slot(i)->~T();
        }
    }

    void push_back(T value) {
        if (size_ < N && spill_.empty()) {
            new (slot(size_)) T(std::move(value));
        } else {
            if (spill_.empty()) {
                spill_.reserve(2 * N);
                for (size_t i = 0; i < size_; ++i) {
                    spill_.push_back(std::move(*slot(i)));
                    slot(i)->~T();
                }
            }
            spill_.push_back(std::move(value));
        }
        ++size_;
    }
    T& operator[](size_t i) { return spill_.empty() ? *slot(i) : spill_[i]; }
    const T& operator[](size_t i) const { return spill_.empty() ? *slot(i) : spill_[i]; }
    T* data() { return spill_.empty() ? slot(0) : spill_.data(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return spill_.empty() ? slot(0) : spill_.data(); }
    const T* end() const { return begin() + size_; }

private:
    T* slot(size_t i) { return std::launder(reinterpret_cast<T*>(storage_) + i); }
    const T* slot(size_t i) const { return std::launder(reinterpret_cast<const T*>(storage_) + i); }

    alignas(T) unsigned char storage_[N * sizeof(T)];
    std::vector<T> spill_;
    size_t size_ = 0;
};

}  // namespace vandra
