// Change tracking of namespaces, for caches of names that Python code may
// rebind at any moment: a cache taken at one generation holds as long as the
// generation has not moved.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vandra {

// Moves whenever a dict passed to watch_dict() changes (or is freed).
uint64_t namespace_generation();

// Starts tracking `dict`.  False when the interpreter offers no tracking
// (before 3.12, or every watcher slot taken): callers then look names up at
// each use.
bool watch_dict(PyObject* dict);

}  // namespace vandra
