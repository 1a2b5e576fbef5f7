// Sequence unpacking as an assignment statement does it, with the
// interpreter's own errors.
#pragma once

#include "core/errors.hpp"

#include <utility>
#include <vector>

namespace vandra {

// a, b, ... = obj: exactly `n` items, with the interpreter's errors for a
// value that is not iterable or holds more or fewer items.
std::vector<py::object> unpack(py::handle obj, Py_ssize_t n);

// k, v = item
std::pair<py::object, py::object> unpack_pair(py::handle item);

}  // namespace vandra
