// vandra.utils.__old_paths__: importing this module switches legacy imports
// on: the banner, the translations that installed distributions advertise,
// and the import hook.
#include "core/core.hpp"
#include "core/iteration.hpp"

namespace vandra {
namespace {

// Published as LEGACY_IMPORT_ENTRYPOINT; initialize reads the group through that global, not from
// this constant.
constexpr const char* kEntryPointGroup = "vandra.utils.__old_paths__";

constexpr const char* kBanner =
    "+-------------------------------------+\n"
    "|   You have legacy imports enabled   |\n"
    "+-------------------------------------+";

// Strings interned once per module state, so that initialize and its helpers look up names without
// building them each time.
struct State : ModuleState {
    HeldStr name_warnings = intern("warnings");
    HeldStr name_pkg_resources = intern("pkg_resources");
    HeldStr name_mapping = intern("Mapping");
    HeldStr name_importer = intern("LegacyImporter");
    HeldStr name_group = intern("LEGACY_IMPORT_ENTRYPOINT");
    HeldStr name_import_warning = intern("ImportWarning");
    HeldStr name_warn = intern("warn");
    HeldStr name_iter_entry_points = intern("iter_entry_points");
    HeldStr name_load = intern("load");
    HeldStr name_register = intern("register");
    HeldStr name_install = intern("install");
    HeldStr name_qualname = intern("__qualname__");
    HeldStr name_module = intern("__module__");
    HeldStr banner = intern(kBanner);
    // Names the two values in warn_argv, in the same order; change both together.
    Held<> warn_kwnames = py::make_tuple(intern("message"), intern("category"));
};

// "<module>.<qualname>()" of a callable, as the interpreter names it in the
// errors of a call with unpacked arguments.
py::object function_text(const State& st, py::handle fn) {
    py::object qualname = getattr_opt(fn, st.name_qualname);
    if (!qualname) return steal(PyUnicode_FromFormat("%S()", fn.ptr()));
    py::object module = getattr_opt(fn, st.name_module);
    // Builtins go without a prefix: function f of module m gives m.f(), while print gives print().
    // The qualname is not checked to be a str, hence %S for it rather than %U.
    if (module && PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0) {
        return steal(PyUnicode_FromFormat("%U.%S()", module.ptr(), qualname.ptr()));
    }
    return steal(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

// register(**dict(translations))
void register_mapping(py::handle register_fn, py::handle translations) {
    py::dict entries;
    // Copies into a fresh dict, because the call needs a real dict for its keywords and a Mapping
    // need not be one.
    if (PyDict_Merge(entries.ptr(), translations.ptr(), 1) < 0) throw_error();
    DictWalk walk(entries);
    py::object key;
    while (walk.next_key(key)) {
        if (!PyUnicode_Check(key.ptr())) raise(PyExc_TypeError, "keywords must be strings");
    }
    steal(PyObject_Call(register_fn.ptr(), py::tuple().ptr(), entries.ptr()));
}

// register(*translators)
void register_pair(const State& st, py::handle register_fn, py::handle translators) {
    py::object args;
    if (PyTuple_Check(translators.ptr())) {
        args = borrow(translators);
    } else {
        // A null tp_iter does not settle it: objects with only __getitem__ iterate too, through
        // the sequence protocol.
        if (!Py_TYPE(translators.ptr())->tp_iter && !PySequence_Check(translators.ptr())) {
            py::object fn = function_text(st, register_fn);
            PyErr_Format(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s", fn.ptr(),
                         Py_TYPE(translators.ptr())->tp_name);
            throw_error();
        }
        args = steal(PySequence_Tuple(translators.ptr()));
    }
    steal(PyObject_Call(register_fn.ptr(), args.ptr(), nullptr));
}

// Warns first, then registers the translations of each entry point, and installs the hook last.
// Globals are looked up as they are needed, inside the loop too, so code run by one entry point's
// load can rebind what the next one uses.
py::object initialize(Args& a) {
    const State& st = a.state<State>();
    PyObject* module = a.module();

    py::object warn = get_attr(module_global(module, st.name_warnings), st.name_warn);
    py::object category = module_global(module, st.name_import_warning);
    // The spare first slot goes with PY_VECTORCALL_ARGUMENTS_OFFSET: the callee may overwrite it
    // for the length of the call, for example to put self in front. Both values are passed by
    // keyword, so the positional count is zero.
    PyObject* warn_argv[] = {nullptr, st.banner.ptr(), category.ptr()};
    steal(PyObject_Vectorcall(warn.ptr(), warn_argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, st.warn_kwnames.ptr()));

    py::object iter_entry_points = get_attr(module_global(module, st.name_pkg_resources), st.name_iter_entry_points);
    py::object entry_points = call(iter_entry_points, module_global(module, st.name_group));
    py::object iterator = steal(PyObject_GetIter(entry_points.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object entry_point = steal(next);
        py::object translations = call_method(entry_point, st.name_load);
        // None or another false value becomes an empty dict, which as a Mapping leads to
        // register() without arguments.
        if (!truth(translations)) translations = py::dict();
        py::object register_fn = get_attr(module_global(module, st.name_importer), st.name_register);
        // A mapping such as {"a": b} becomes register(a=b); another iterable, such as (t, u),
        // becomes register(t, u).
        if (is_instance(translations, module_global(module, st.name_mapping))) {
            register_mapping(register_fn, translations);
        } else {
            register_pair(st, register_fn, translations);
        }
    }
    // The loop also ends on null when the iterator fails; throwing here keeps the hook from being
    // installed after a partial scan.
    if (PyErr_Occurred()) throw_error();

    call_method(module_global(module, st.name_importer), st.name_install);
    return py::none();
}

void exec_old_paths(Module& m) {
    // The state and the globals below must exist before initialize runs, since it reads both.
    m.make_state<State>();
    PyObject* module = m.obj().ptr();
    py::str import_utils("vandra.utils.import_utils");
    m.attr("warnings", import("warnings"))
        .attr("pkg_resources", import("pkg_resources"))
        .attr("Mapping", import_from("collections.abc", "Mapping"))
        .attr("LegacyImporter", from_import(module, import_utils, py::str("LegacyImporter")))
        .attr("on_import", from_import(module, import_utils, py::str("on_import")))
        .attr("LEGACY_IMPORT_ENTRYPOINT", py::str(kEntryPointGroup));
    // Decorated: the activation runs now, while this module is imported.
    py::object on_import = module_global(module, intern("on_import"));
    // The name is bound to what on_import returns, which need not be the function passed in.
    m.attr("_initialize", call(on_import, m.function("_initialize", "_initialize", "", nullptr, initialize)));
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(__old_paths__, vandra::exec_old_paths)
