// Names and imports: interned attribute names, imported objects, and the
// global and `from ... import` lookups that module code spells as Python.
#pragma once

#include "core/errors.hpp"

namespace vandra {

// An interned string, for attribute names used on every call.
py::str intern(const char* text);

// import name (the module itself, as `import a.b` binds it under a.b)
py::object import(const char* dotted);
// from module import name
py::object import_from(const char* module, const char* name);

// from <`level` dots><name> import <attr>, as a statement in `module` runs
// it (level 0: absolute): a submodule named `attr` is imported when the
// package lacks the name, and a missing name raises the interpreter's
// ImportError.
py::object from_import(PyObject* module, py::handle name, py::handle attr, int level = 0);

// A global name of a module as Python code reads it at this moment: the
// module's namespace, then the builtins, else NameError.
py::object module_global(PyObject* module, py::handle name);

}  // namespace vandra
