// Functions made at run time that keep a value of the call that made them,
// as a nested Python function keeps the variables of its enclosing call.
#pragma once

#include "core/core.hpp"

namespace vandra {

// The body of a closure: the bound arguments and the value it keeps.
using ClosureImpl = py::object (*)(Args&, py::handle captured);

// A new function object of `module` named `name` (its qualified name, such
// as "outer.<locals>.inner", is `qualname`) with the parameters of `spec`,
// keeping `captured` for `impl`.  It binds as a method, has a __dict__ and
// takes part in garbage collection like a Python function: it is one of
// the binding layer's functions, with the kept value beside it.
py::object make_closure(PyObject* module, const char* name, const char* qualname, const char* spec,
                        const char* doc, ClosureImpl impl, py::handle captured);

}  // namespace vandra
