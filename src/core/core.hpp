// The binding layer shared by every module of vandra.utils, one concern per
// file; this header brings in all of them.
//
//   errors      the pending error as a C++ exception, the guard, raise helpers
//   stack       RecursionGuard: recursion budgeted by the stack actually left
//   holder      Holder / Held<>: references kept by C++ and seen by the collector
//   names       interned names, imports, module globals, from-import
//   protocols   isinstance, truth, attributes, str(), text equality
//   calls       calls positional, by keyword, through the instance, starred
//   unpacking   `a, b = obj` with the interpreter's errors
//   iteration   owning walks and item access over lists, tuples and dicts
//   mappings    get/setdefault/items over any mapping, with dict fast paths
//   dispatch    MRO lookups, override checks, instance-dict attributes
//   args        signatures and argument binding
//   function    our function type and closures
//   module      module definition (multi-phase) and module state
//   classes     classes with Python bases, by a metaclass call
//   generator   lazy iterators run by C++
//   types       our own types, made from specs
//   watch       change tracking of namespaces
//   smallvec    a vector with inline storage
//
// No module logic lives here.
//
// Memory safety in the binding layer: what a module author keeps to.
// - Own what you keep across any call into caller code (__eq__, __hash__,
//   callbacks, validators): a py::object (new reference) or a tuple copy,
//   never a borrowed PyListItem/PyDict_Next pointer; re-check sizes after.
// - Walk lists, tuples and dicts with the owning helpers of
//   core/iteration.hpp (for_each_in_list, DictWalk, list_item, dict_lookup:
//   each item owned, sizes re-read at each step), and any mapping with
//   ItemWalk / for_each_item (core/mappings.hpp).  Outside src/core the
//   borrowing primitives (PyList_GET_ITEM, PyDict_Next, PyDict_GetItem*,
//   _PyType_Lookup, bare reference counts, kept Py_TYPE pointers) are
//   refused by tests/test_unsafe_primitives.py unless audited in place.
// - Check type and length before a fast path (PyList_CheckExact, sizes);
//   otherwise take the generic protocol.
// - Recursion over caller data: one RecursionGuard per level.  It counts
//   like the interpreter and also checks the C stack actually left, so deep
//   data raises RecursionError in any thread instead of crashing.
// - Module state members are Held<> / Held<py::str> (not bare py::object):
//   they are seen by the collector, so a re-imported module is freed.
//   Generator producers use Held<> for what they keep, for the same reason.
// - Defaults are written in the signature text ("a, sep=' ', width=80");
//   literals are applied by Args, a name ("n=MAX") is supplied by the body
//   with Args::get.  The text is the function's __text_signature__.
// - No bare Py_INCREF/Py_DECREF outside src/core; our own types are made
//   from a type spec with traverse/clear and are not instantiable.
#pragma once

#include "core/args.hpp"
#include "core/calls.hpp"
#include "core/classes.hpp"
#include "core/dispatch.hpp"
#include "core/errors.hpp"
#include "core/function.hpp"
#include "core/generator.hpp"
#include "core/holder.hpp"
#include "core/iteration.hpp"
#include "core/mappings.hpp"
#include "core/module.hpp"
#include "core/names.hpp"
#include "core/protocols.hpp"
#include "core/stack.hpp"
#include "core/unpacking.hpp"
