// vandra.utils.import_utils.misc: import by dotted name and small import
// helpers.
#include "core/core.hpp"
#include "core/iteration.hpp"

#include <utility>

namespace vandra {
namespace {

struct State : ModuleState {
    Held<> import_module;  // importlib.import_module as bound at load
    HeldStr name_import_module = intern("import_module");
    HeldStr name_socket = intern("socket");
    HeldStr name_getaddrinfo = intern("getaddrinfo");
    HeldStr name_rpartition = intern("rpartition");
    HeldStr name_spec = intern("__spec__");
    HeldStr name_initializing = intern("_initializing");
    HeldStr name_path = intern("__path__");
    HeldStr dot = intern(".");
    HeldStr failed_format = intern("Failed to import '%s'");
};

// ---------------------------------------------------------------------------
// import_from_name
// ---------------------------------------------------------------------------

// A module that the import system would hand out as it stands: registered,
// not None and not half-way through its first load.  Null when the import
// system has work to do (or an error to raise) for `name`.
py::object registered_module(const State& st, PyObject* modules, py::handle name) {
    py::object module = dict_lookup(modules, name);
    if (!module || module.is_none()) return py::object();
    py::object spec = getattr_opt(module, st.name_spec);
    if (spec) {
        py::object initializing = getattr_opt(spec, st.name_initializing);
        if (initializing && truth(initializing)) return py::object();
    }
    return module;
}

// sys.modules as the import system reads it, when it is a plain dict.
PyObject* sys_modules() {
    PyObject* modules = PySys_GetObject("modules");
    return modules && PyDict_CheckExact(modules) ? modules : nullptr;
}

// True when `name` names a module the import system can only reject: it is
// not registered and its parent is a registered module that is no package.
// Spares the raising of the error that the first attempt drops anyway.
bool surely_not_a_submodule(const State& st, PyObject* modules, py::handle name) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, -1);
    if (dot <= 0) return false;
    if (dict_has(modules, name)) return false;
    py::object parent_name = steal(PyUnicode_Substring(name.ptr(), 0, dot));
    py::object parent = registered_module(st, modules, parent_name);
    if (!parent) return false;
    return !getattr_opt(parent, st.name_path);
}

// import_module(name) through the module's current binding.  While that
// binding is still importlib's own and the answer is already settled in
// sys.modules, the answer is read there as importlib itself would read it.
py::object import_module(const State& st, PyObject* module, py::handle name) {
    py::object importer = module_global(module, st.name_import_module);
    if (importer.ptr() == st.import_module.ptr() && PyUnicode_CheckExact(name.ptr()) &&
        PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) != '.') {
        if (PyObject* modules = sys_modules()) {
            if (py::object found = registered_module(st, modules, name)) return found;
        }
    }
    return call(importer, name);
}

// The first attempt: the module named, or a null object when the name is no
// importable module (the ImportError is dropped without a trace).  The
// failure is the common answer for dotted names of classes and functions,
// so it is told apart at the C level, without a C++ exception.
py::object import_whole_name(const State& st, PyObject* module, py::handle name) {
    py::object importer = module_global(module, st.name_import_module);
    if (importer.ptr() == st.import_module.ptr() && PyUnicode_CheckExact(name.ptr()) &&
        PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) != '.') {
        if (PyObject* modules = sys_modules()) {
            if (py::object found = registered_module(st, modules, name)) return found;
            if (surely_not_a_submodule(st, modules, name)) return py::object();
        }
    }
    PyObject* found = PyObject_CallOneArg(importer.ptr(), name.ptr());
    if (found) return steal(found);
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
    PyErr_Clear();
    return py::object();
}

py::object import_from_name(Args& a) {
    const State& st = a.state<State>();
    py::handle name = a[0];
    if (py::object whole = import_whole_name(st, a.module(), name)) return whole;

    // The second attempt runs to its end or to the error it is answered
    // with; only a failure to import or to find the attribute is reworded.
    PyObject* found = guard([&]() -> PyObject* {
        py::object parts = PyUnicode_CheckExact(name.ptr())
                               ? steal(PyUnicode_RPartition(name.ptr(), st.dot.ptr()))
                               : call_method(name, st.name_rpartition, st.dot);
        // module_path, _, attribute = parts; str.rpartition's own triple
        // is read in place, whatever a subclass returns is unpacked.
        py::object head, attribute;
        if (PyTuple_CheckExact(parts.ptr()) && PyTuple_GET_SIZE(parts.ptr()) == 3) {
            head = tuple_item(parts, 0);
            attribute = tuple_item(parts, 2);
        } else {
            std::vector<py::object> fields = unpack(parts, 3);
            head = std::move(fields[0]);
            attribute = std::move(fields[2]);
        }
        int empty = PyObject_Not(head.ptr());
        if (empty < 0) throw_error();
        py::object module = import_module(st, a.module(), empty ? name : py::handle(head));
        return get_attr(module, attribute).release().ptr();
    });
    if (found) return steal(found);
    if (!error_matches(PyExc_ImportError) && !error_matches(PyExc_AttributeError)) throw_error();
    py::object caught = take_error();
    py::object message = steal(PyUnicode_Format(st.failed_format.ptr(), name.ptr()));
    raise_from(call(py::handle(PyExc_ImportError), message), caught);
}

// ---------------------------------------------------------------------------
// The small helpers
// ---------------------------------------------------------------------------

py::object on_import(Args& a) {
    call(a[0]);
    return borrow(a[0]);
}

py::object item(py::handle container, Py_ssize_t index) {
    if (PyList_CheckExact(container.ptr()) || PyTuple_CheckExact(container.ptr())) {
        return steal(PySequence_GetItem(container.ptr(), index));
    }
    py::object key = steal(PyLong_FromSsize_t(index));
    return steal(PyObject_GetItem(container.ptr(), key.ptr()));
}

py::object translate_host(Args& a) {
    const State& st = a.state<State>();
    py::object socket_module = module_global(a.module(), st.name_socket);
    py::object getaddrinfo = get_attr(socket_module, st.name_getaddrinfo);
    py::object entries = call(getaddrinfo, a[0], py::none());
    py::object first = item(entries, 0);
    py::object address = item(first, 4);
    return item(address, 0);
}

py::object str_or_list(Args& a) {
    if (PyUnicode_Check(a[0].ptr())) {
        py::object list = steal(PyList_New(1));
        PyList_SET_ITEM(list.ptr(), 0, borrow(a[0]).release().ptr());
        return list;
    }
    return borrow(a[0]);
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_misc(Module& m) {
    State& st = m.make_state<State>();
    st.import_module = import_from("importlib", "import_module");

    m.attr("socket", import("socket"))
        .attr("import_module", st.import_module)
        .def("on_import", "f", nullptr, on_import)
        .def("import_from_name", "name", nullptr, import_from_name)
        .def("translate_host", "hostname", nullptr, translate_host)
        .def("str_or_list", "value", nullptr, str_or_list);
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(misc, vandra::exec_misc)
