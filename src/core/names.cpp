/*
 * Resolves names to Python objects for module code: interned strings, modules, attributes imported
 * from them, and globals. The two lookups that take a module object read its namespace at call
 * time, so a global rebound since the last call is seen. They try one place after another and
 * build the interpreter's error only once the last has missed.
 */
#include "core/names.hpp"
#include "core/protocols.hpp"

namespace vandra {

py::str intern(const char* text) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_InternFromString(text)).release());
}

py::object import(const char* dotted) {
    return steal(PyImport_ImportModule(dotted));
}

py::object import_from(const char* module, const char* name) {
    py::object mod = import(module);
    return steal(PyObject_GetAttrString(mod.ptr(), name));
}



py::object module_global(PyObject* module, py::handle name) {
    // Gives a borrowed reference, and null for both a missing key and a failed hash or comparison;
    // the error indicator tells them apart, so builtins are tried only after a plain miss.
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name.ptr());
    if (!found && !PyErr_Occurred()) {
        PyObject* builtins = PyEval_GetBuiltins();
        if (builtins) found = PyDict_GetItemWithError(builtins, name.ptr());
    }
    if (found) return borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw_error();
}

py::object from_import(PyObject* module, py::handle name, py::handle attr, int level) {
    PyObject* globals = PyModule_GetDict(module);
    if (!globals) throw_error();
    // A non-empty fromlist makes the import return the module at the end of the path: for name a.b
    // and attr c it gives a.b, where an empty list would give a.
    py::object fromlist = steal(PyTuple_Pack(1, attr.ptr()));
    py::object package = steal(PyImport_ImportModuleLevelObject(name.ptr(), globals, globals, fromlist.ptr(), level));
    py::object value = getattr_opt(package, attr);
    if (value) return value;
    // As the interpreter does: a submodule of that name may have been
    // imported without being bound on its package.
    py::object package_name = getattr_opt(package, py::str("__name__"));
    if (package_name && PyUnicode_Check(package_name.ptr())) {
        py::object full = steal(PyUnicode_FromFormat("%U.%U", package_name.ptr(), attr.ptr()));
        PyObject* found = PyImport_GetModule(full.ptr());
        if (found) return py::reinterpret_steal<py::object>(found);
        if (PyErr_Occurred()) throw_error();
    } else {
        package_name = py::str("<unknown module name>");
    }
    py::object origin = getattr_opt(package, py::str("__file__"));
    py::object where = origin && PyUnicode_Check(origin.ptr()) ? origin : py::object(py::str("unknown location"));
    py::object message = steal(PyUnicode_FromFormat("cannot import name %R from %R (%U)", attr.ptr(),
                                                    package_name.ptr(), where.ptr()));
    PyErr_SetImportError(message.ptr(), package_name.ptr(), origin ? origin.ptr() : nullptr);
    throw_error();
}

}  // namespace vandra
