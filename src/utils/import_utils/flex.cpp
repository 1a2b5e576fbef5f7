// vandra.utils.import_utils.flex: a module from whatever stands for it: a
// registered name, a module object, a source file or a dotted name.
#include "core/core.hpp"

namespace vandra {
namespace {

struct State : ModuleState {
    HeldStr name_logger = intern("logger");
    HeldStr name_os = intern("os");
    HeldStr name_sys = intern("sys");
    HeldStr name_types = intern("types");
    HeldStr name_import_module = intern("import_module");
    HeldStr name_source_file_loader = intern("SourceFileLoader");
    HeldStr name_print = intern("print");
    HeldStr name_debug = intern("debug");
    HeldStr name_path = intern("path");
    HeldStr name_modules = intern("modules");
    HeldStr name_module_type = intern("ModuleType");
    HeldStr name_isfile = intern("isfile");
    HeldStr name_expanduser = intern("expanduser");
    HeldStr name_abspath = intern("abspath");
    HeldStr name_dirname = intern("dirname");
    HeldStr name_basename = intern("basename");
    HeldStr name_splitext = intern("splitext");
    HeldStr name_append = intern("append");
    HeldStr name_endswith = intern("endswith");
    HeldStr name_module_prefix = intern("module_prefix");
    HeldStr name_load_module_from_file = intern("load_module_from_file");
    HeldStr name_name = intern("name");
    HeldStr name_dunder_name = intern("__name__");
    HeldStr name_dunder_file = intern("__file__");
    HeldStr name_exec_module = intern("exec_module");
    HeldStr dot = intern(".");
    HeldStr loading_format = intern("Loading: %s");
    HeldStr loaded_format = intern("Loaded: %s");
    HeldStr failure_format = intern("failure to load %s.\n> Did you provide a valid file or module name?");
    // Keyword names for building the source loader; the name must come before the path, as in the
    // argument array of importer_load_module_from_file.
    Held<> loader_kwnames = py::make_tuple(intern("fullname"), intern("path"));
};

// A name of the module's namespace, read at each use.
py::object global(Args& a, py::handle name) { return module_global(a.module(), name); }

// os.path.<function>(arg)
py::object os_path(Args& a, py::handle function, py::handle arg) {
    const State& st = a.state<State>();
    py::object path = get_attr(global(a, st.name_os), st.name_path);
    return call_method(path, function, arg);
}

void debug(Args& a, py::handle format, py::handle value) {
    const State& st = a.state<State>();
    // The text is formatted before the logger is called, so the cost is paid whether or not debug
    // output is enabled.
    py::object message = steal(PyUnicode_Format(format.ptr(), value.ptr()));
    call_method(global(a, st.name_logger), st.name_debug, message);
}

// ---------------------------------------------------------------------------
// FlexImporter
// ---------------------------------------------------------------------------

py::object importer_init(Args& a) {
    const State& st = a.state<State>();
    py::object prefix = a.has(1) ? borrow(a[1]) : py::str("");
    if (truth(prefix)) {
        // The last character of an exact string is read directly. Other types are asked through
        // their own endswith method.
        bool dotted = PyUnicode_CheckExact(prefix.ptr())
                          ? PyUnicode_GET_LENGTH(prefix.ptr()) > 0 &&
                                PyUnicode_READ_CHAR(prefix.ptr(), PyUnicode_GET_LENGTH(prefix.ptr()) - 1) == '.'
                          : truth(call_method(prefix, st.name_endswith, st.dot));
        if (!dotted) prefix = steal(PyNumber_InPlaceAdd(prefix.ptr(), st.dot.ptr()));
    }
    set_attr(a[0], st.name_module_prefix, prefix);
    return py::none();
}

// import_module(obj), with a module that cannot be found anywhere on the way
// reported as the caller's mistake.
py::object import_by_name(Args& a, py::handle obj) {
    const State& st = a.state<State>();
    py::object importer = global(a, st.name_import_module);
    PyObject* found = PyObject_CallOneArg(importer.ptr(), obj.ptr());
    if (found) return steal(found);
    // Other errors, a plain ImportError or a SyntaxError in the module included, keep their type
    // and reach the caller as they are.
    if (!error_matches(PyExc_ModuleNotFoundError)) throw_error();
    // Takes the error out of the indicator first, since formatting the message runs Python code
    // that must not start with an exception pending.
    py::object not_found = take_error();
    py::object message = steal(PyUnicode_Format(st.failure_format.ptr(), obj.ptr()));
    raise_from_none(call(py::handle(PyExc_Exception), message), not_found);
}

// Tries the cheapest reading first: a name in sys.modules, then a module object, then a file, then
// an importable name. A registered name therefore wins over a file of the same name in the working
// directory.
py::object importer_load(Args& a) {
    const State& st = a.state<State>();
    py::handle self = a[0], obj = a[1];
    debug(a, st.loading_format, obj);

    py::object result;
    py::object modules = get_attr(global(a, st.name_sys), st.name_modules);
    // The lookup hashes obj, so an unhashable argument raises here before the other readings are
    // tried.
    int registered = PySequence_Contains(modules.ptr(), obj.ptr());
    if (registered < 0) throw_error();
    if (registered) {
        result = steal(PyObject_GetItem(modules.ptr(), obj.ptr()));
    } else if (is_instance(obj, get_attr(global(a, st.name_types), st.name_module_type))) {
        // Module objects must be sorted out before the file test, because os.path.isfile raises
        // TypeError for something that is not a path.
        result = borrow(obj);
    } else if (truth(os_path(a, st.name_isfile, obj))) {
        // Called as a method of self, so a subclass that overrides load_module_from_file is
        // respected.
        result = call_method(self, st.name_load_module_from_file, obj);
        call(global(a, st.name_print), result);
    } else {
        result = import_by_name(a, obj);
    }

    py::object shown = steal(PyObject_Repr(result.ptr()));
    debug(a, st.loaded_format, shown);
    return result;
}

// Runs a source file as a new module and registers it under the prefix plus the file's stem. With
// the prefix "pkg.", /srv/tools/job.py becomes "pkg.job" and /srv/tools joins sys.path.
py::object importer_load_module_from_file(Args& a) {
    const State& st = a.state<State>();
    // The home directory is expanded first; abspath would otherwise treat "~" as an ordinary
    // folder below the working directory.
    py::object target = os_path(a, st.name_abspath, os_path(a, st.name_expanduser, a[1]));

    py::object directory = os_path(a, st.name_dirname, target);
    py::object sys_path = get_attr(global(a, st.name_sys), st.name_path);
    int present = PySequence_Contains(sys_path.ptr(), directory.ptr());
    if (present < 0) throw_error();
    // Lets the file import its neighbours. Appending at the end keeps existing entries ahead of
    // it, and the check avoids duplicates when several files of one directory are loaded.
    if (!present) call_method(sys_path, st.name_append, directory);

    py::object stem_ext = os_path(a, st.name_splitext, os_path(a, st.name_basename, target));
    py::object stem = steal(PySequence_GetItem(stem_ext.ptr(), 0));
    py::object prefix = get_attr(a[0], st.name_module_prefix);
    py::object fullname = steal(PyNumber_Add(prefix.ptr(), stem.ptr()));

    // Both arguments are passed by keyword, so the positional count is zero. The empty first slot
    // is the one PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use.
    PyObject* loader_argv[] = {nullptr, fullname.ptr(), target.ptr()};
    py::object loader = steal(PyObject_Vectorcall(global(a, st.name_source_file_loader).ptr(), loader_argv + 1,
                                                  PY_VECTORCALL_ARGUMENTS_OFFSET, st.loader_kwnames.ptr()));
    py::object module_type = get_attr(global(a, st.name_types), st.name_module_type);
    py::object module = call(module_type, get_attr(loader, st.name_name));
    // Set before the code runs, so the module can read its own __file__ at top level.
    set_attr(module, st.name_dunder_file, target);

    py::object modules = get_attr(global(a, st.name_sys), st.name_modules);
    py::object registered_as = get_attr(module, st.name_dunder_name);
    // Registration comes before execution so that an import cycle leading back to this name finds
    // the module in progress and does not run the file again. An earlier entry of the same name is
    // replaced.
    if (PyObject_SetItem(modules.ptr(), registered_as.ptr(), module.ptr()) < 0) throw_error();
    PyObject* ran = PyObject_CallMethodOneArg(loader.ptr(), st.name_exec_module.ptr(), module.ptr());
    if (!ran) {
        // As the import system does: a module whose code failed is not left
        // registered for later loads to hand out as if it had loaded.
        py::object failure = take_error();
        py::object entry = py::reinterpret_steal<py::object>(PyObject_GetItem(modules.ptr(), registered_as.ptr()));
        if (entry) {
            // The module's code may have put another object under its name while running. Such an
            // entry is left in place, and a failed removal is dropped so that it cannot hide the
            // original error.
            bool ours = entry.ptr() == module.ptr();
            if (ours && PyObject_DelItem(modules.ptr(), registered_as.ptr()) < 0) PyErr_Clear();
        } else {
            PyErr_Clear();
        }
        // The cleanup above ran with the error set aside, so it has to be put back before it can
        // be thrown.
        restore_error(failure);
        throw_error();
    }
    // Takes ownership of the call's result just to release it; without this the reference would
    // leak.
    steal(ran);
    return module;
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_flex(Module& m) {
    m.make_state<State>();
    // Apart from logging and FlexImporter, these are the names that the methods look up through
    // global(), so removing one breaks loading at call time, not at import.
    m.attr("os", import("os"))
        .attr("sys", import("sys"))
        .attr("types", import("types"))
        .attr("logging", import("logging"))
        .attr("import_module", import_from("importlib", "import_module"))
        .attr("SourceFileLoader", import_from("importlib.machinery", "SourceFileLoader"))
        .attr("logger", m.logger())
        .attr("FlexImporter",
              ClassBuilder(m, "FlexImporter", py::tuple(), nullptr)
                  .method("__init__", "self, module_prefix=''", nullptr, importer_init)
                  .method("load", "self, obj", nullptr, importer_load)
                  .method("load_module_from_file", "self, target", nullptr, importer_load_module_from_file)
                  .build());
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(flex, vandra::exec_flex)
