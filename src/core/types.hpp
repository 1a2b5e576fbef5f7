// The binding layer's own types, made from type specs.
#pragma once

#include "core/errors.hpp"

namespace vandra {

// A type of ours that only C++ creates instances of: collected, immutable,
// and refused to Python code that calls it.
PyTypeObject* internal_type(const char* name, size_t size, unsigned long flags, PyType_Slot* slots);

}  // namespace vandra
