// Lazy iteration: an iterator object that runs C++ one item at a time, as a
// generator function's body runs.
#pragma once

#include "core/holder.hpp"

#include <memory>

namespace vandra {

// The body of a lazy iterator: next() returns the next item, or a null
// object when exhausted.  Errors thrown from next() reach the caller when
// the item is asked for, and end the iteration.  Keep Python objects in
// Held<> members so the collector sees them.  Calling the iterator again
// while next() runs raises ValueError, as a generator does.
class Producer : public Holder {
public:
    virtual py::object next() = 0;
};

// An iterator object named like the generator function it stands for.
py::object make_generator(const char* name, const char* qualname,
                          std::unique_ptr<Producer> producer);

}  // namespace vandra
