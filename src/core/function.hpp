// Our function type: a callable that is, where callers can see it, a Python
// function (names, __doc__, __dict__, method binding, signature), and
// closures, which are such functions with a kept value.
#pragma once

#include "core/args.hpp"

#include <string>

namespace vandra {

// A new function of `module` (whose name is `modname`) with the parameters
// of `spec`, running `impl`.
py::object make_function(py::handle module, const std::string& modname, const char* name,
                         const std::string& qualname, const char* spec, const char* doc, Impl impl);

// The body of a closure: the bound arguments and the value it keeps.
using ClosureImpl = py::object (*)(Args&, py::handle captured);

// A new function object of `module` named `name` (its qualified name, such
// as "outer.<locals>.inner", is `qualname`) with the parameters of `spec`,
// keeping `captured` for `impl`, as a nested Python function keeps the
// variables of its enclosing call.  It binds as a method, has a __dict__
// and takes part in garbage collection like a Python function.
py::object make_closure(PyObject* module, const char* name, const char* qualname, const char* spec,
                        const char* doc, ClosureImpl impl, py::handle captured);

}  // namespace vandra
