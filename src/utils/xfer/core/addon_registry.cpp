// vandra.utils.xfer.core.addon_registry: the registry of transfer plug-ins,
// built in and installed, and of their protocol sub-plug-ins.
#include "core/iteration.hpp"
#include "core/mappings.hpp"
#include "core/core.hpp"

namespace vandra {
namespace {

// Filled in by warn_deprecated through str.format, so `{plugins}` must stay the only placeholder
// and a literal brace would have to be doubled.
constexpr const char* kDeprecatedMessage =
    "The following deprecated Xfer plugins were detected :\n{plugins}.\n"
    "Please upgrade these plugins soon.  This warning becomes an error in the next release.";

constexpr const char* kDiscoverDoc =
    "Discover external plugins installed by the user.\n\n"
    "Packages that provide xfer plugins must advertise entry points at the os level\n"
    "under the entry point group; all their subplugins are then discovered and\n"
    "registered automatically.";

// Per-module state, built once in exec_addon_registry and passed as const to the helpers below. It
// holds the interned names and constant strings, while the registered plug-ins live on each
// AddonRegistry instance.
struct State : ModuleState {
    Mappings maps;
    Held<> logger;
    // Names the module reads from its own namespace at each use, so that
    // they can be replaced there as in a Python module.
    HeldStr n_importlib = intern("importlib");
    HeldStr n_pkgutil = intern("pkgutil");
    HeldStr n_warnings = intern("warnings");
    HeldStr n_os = intern("os");
    HeldStr n_iter_entry_points = intern("iter_entry_points");
    HeldStr n_ENTRYPOINT_GROUP = intern("ENTRYPOINT_GROUP");
    HeldStr n_DEPRECATED_ENTRYPOINT_GROUP = intern("DEPRECATED_ENTRYPOINT_GROUP");

    // `_plugins` maps an OS name to its module. `_subplugins` maps an OS name to a second dict,
    // from dotted sub-plug-in name to module. Both are ordinary attributes of the Python instance.
    HeldStr n_plugins = intern("_plugins");
    HeldStr n_subplugins = intern("_subplugins");
    HeldStr n_plugins_loaded = intern("_plugins_loaded");
    HeldStr n_populate_builtin_plugins = intern("populate_builtin_plugins");
    HeldStr n_discover_external_plugins = intern("discover_external_plugins");
    HeldStr n_items = intern("items");
    HeldStr n_format = intern("format");
    HeldStr n_split = intern("split");
    HeldStr n_import_module = intern("import_module");
    HeldStr n_walk_packages = intern("walk_packages");
    HeldStr n_warn = intern("warn");
    HeldStr n_path = intern("path");
    HeldStr n_dirname = intern("dirname");
    HeldStr n_name = intern("name");
    HeldStr n_module_name = intern("module_name");
    HeldStr n_load = intern("load");
    HeldStr n___path__ = intern("__path__");
    HeldStr n___name__ = intern("__name__");
    HeldStr n___file__ = intern("__file__");
    HeldStr n_debug = intern("debug");
    HeldStr n_available = intern("__available_plugins__");
    // The package that holds the built-in table, not to be confused with n_plugins above, which is
    // the instance attribute `_plugins`.
    HeldStr n_plugins_package = intern("plugins");

    // Keyword names for call_kw. Their order must match the order of the values passed at the
    // call, so kw_os_subplugin goes with (os, subplugin).
    Held<py::tuple> kw_group = py::make_tuple(intern("group"));
    Held<py::tuple> kw_os = py::make_tuple(intern("os"));
    Held<py::tuple> kw_os_subplugin = py::make_tuple(intern("os"), intern("subplugin"));
    Held<py::tuple> kw_plugins = py::make_tuple(intern("plugins"));

    HeldStr os_module_format = py::str("vandra.utils.xfer.plugins.{os}");
    HeldStr subplugin_module_format = py::str("vandra.utils.xfer.plugins.{os}.{subplugin}");
    HeldStr deprecated_message = py::str(kDeprecatedMessage);
    HeldStr plugins_marker = py::str(".plugins.");
    HeldStr dot = py::str(".");
    HeldStr newline = py::str("\n");
};

State& state(Args& a) { return a.state<State>(); }

// Goes through importlib.import_module because it returns the innermost module of a dotted name,
// where a bare `__import__("a.b")` would return `a`.
py::object import_module(const State& st, PyObject* module, py::handle name) {
    py::object importlib = module_global(module, st.n_importlib);
    return call_method(importlib, st.n_import_module, name);
}

// Uses the logger held in the state, so rebinding `logger` in the module's namespace does not
// redirect these messages.
void debug(const State& st, py::handle message) { call_method(st.logger, st.n_debug, message); }

// Loading is done once, by the first lookup that completes it; a failed
// loading leaves the flag down so that the next lookup tries again.
void ensure_loaded(const State& st, py::handle self) {
    if (truth(get_attr(self, st.n_plugins_loaded))) return;
    // Both steps are looked up on the instance, so an override in a subclass takes effect.
    // Built-ins must come first: registration uses setdefault, so whichever module claims a name
    // first keeps it.
    call_method(self, st.n_populate_builtin_plugins);
    call_method(self, st.n_discover_external_plugins);
    set_attr(self, st.n_plugins_loaded, py::bool_(true));
}

// ---------------------------------------------------------------------------
// AddonRegistry
// ---------------------------------------------------------------------------

py::object registry_init(Args& a) {
    const State& st = state(a);
    // The tables are created per instance, so two registries share no entries and each does its
    // own loading on first lookup.
    set_attr(a[0], st.n_plugins, steal(PyDict_New()));
    set_attr(a[0], st.n_subplugins, steal(PyDict_New()));
    set_attr(a[0], st.n_plugins_loaded, py::bool_(false));
    return py::none();
}

py::object registry_get_plugin(Args& a) {
    const State& st = state(a);
    ensure_loaded(st, a[0]);
    // With no default given, an OS that nobody registered yields None rather than a KeyError.
    return st.maps.get(get_attr(a[0], st.n_plugins), a[1], py::handle());
}

// An OS without a sub-plug-in table has None for a table, whose missing
// `get` tells the caller that the OS has no sub-plug-in at all.
py::object registry_get_subplugin(Args& a) {
    const State& st = state(a);
    ensure_loaded(st, a[0]);
    py::object table = st.maps.get(get_attr(a[0], st.n_subplugins), a[1], py::handle());
    return st.maps.get(table, a[2], py::handle());
}

py::object registry_populate_builtin_plugins(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    // Level 2 makes this a relative import: from vandra.utils.xfer.core, two dots reach
    // vandra.utils.xfer, whose `plugins` package supplies the table. Its items pair an OS name
    // with an iterable of sub-plug-in names.
    py::object available = from_import(a.module(), st.n_plugins_package, st.n_available, 2);
    py::object pairs = steal(PyObject_GetIter(call_method(available, st.n_items).ptr()));
    while (PyObject* raw = PyIter_Next(pairs.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        auto [os, subplugins] = unpack_pair(pair);
        py::object os_format = get_attr(st.os_module_format, st.n_format);
        // An OS named "abc" is imported as "vandra.utils.xfer.plugins.abc". A failed import ends
        // the whole population, but entries stored before it remain, and a retry leaves them as
        // they are.
        py::object os_module = import_module(st, a.module(), call_kw(os_format, st.kw_os, os));
        st.maps.setdefault(get_attr(self, st.n_plugins), os, os_module);

        py::object names = steal(PyObject_GetIter(subplugins.ptr()));
        while (PyObject* raw_name = PyIter_Next(names.ptr())) {
            py::object subplugin = py::reinterpret_steal<py::object>(raw_name);
            // setdefault returns the table already stored for this OS, or stores and returns the
            // new dict. As this happens inside the loop, an OS with no sub-plug-ins gets no table
            // at all.
            py::object table = st.maps.setdefault(get_attr(self, st.n_subplugins), os, steal(PyDict_New()));
            py::object sub_format = get_attr(st.subplugin_module_format, st.n_format);
            py::object module = import_module(st, a.module(), call_kw(sub_format, st.kw_os_subplugin, os, subplugin));
            st.maps.setdefault(table, subplugin, module);
        }
        // PyIter_Next returns null both at the end and on an error, so the pending exception has
        // to be checked after the loop. Without this an iterator that failed midway would pass for
        // a complete one.
        if (PyErr_Occurred()) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
    return py::none();
}

// The key of a sub-plug-in package: its dotted path below the OS-level
// package that follows the last ".plugins." of its name.
py::object subplugin_key(const State& st, py::handle package_name) {
    // For "demo.plugins.abc.bgp.vrf" the last piece is "abc.bgp.vrf", its parts are [abc, bgp,
    // vrf], and dropping the OS leaves "bgp.vrf". For "demo.plugins.abc" nothing is left and the
    // result is an empty string.
    py::object pieces = call_method(package_name, st.n_split, st.plugins_marker);
    py::object last = steal(PySequence_GetItem(pieces.ptr(), -1));
    py::object parts = call_method(last, st.n_split, st.dot);
    Py_ssize_t n = PySequence_Size(parts.ptr());
    if (n < 0) throw_error();
    py::object below = steal(PySequence_GetSlice(parts.ptr(), 1, n));
    return steal(PyUnicode_Join(st.dot.ptr(), below.ptr()));
}

// The search path and package name to walk for an installed OS plug-in: its
// package path, or the directory of a plain module's file.
std::pair<py::object, py::object> walk_root(const State& st, PyObject* module, py::handle os_module) {
    // reinterpret_steal takes a null result as an empty object, leaving the Python error pending,
    // so a missing `__path__` can be told apart from other failures below.
    auto path = py::reinterpret_steal<py::object>(PyObject_GetAttr(os_module.ptr(), st.n___path__.ptr()));
    py::object name;
    if (path) name = py::reinterpret_steal<py::object>(PyObject_GetAttr(os_module.ptr(), st.n___name__.ptr()));
    if (path && name) return {path, name};
    // Only a missing attribute leads to the fallback; any other exception is passed on. The error
    // must be cleared before further Python calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
    PyErr_Clear();
    py::object file = get_attr(os_module, st.n___file__);
    py::object os_path = get_attr(module_global(module, st.n_os), st.n_path);
    py::object directory = call_method(os_path, st.n_dirname, file);
    // walk_packages expects a list of directories, so the single directory is wrapped in one.
    py::object search = steal(PyList_New(0));
    if (PyList_Append(search.ptr(), directory.ptr()) < 0) throw_error();
    return {search, get_attr(os_module, st.n___name__)};
}

// Walks everything below an installed OS module and files each sub-package under plugin_os. It
// runs even if another module already holds that OS name, so an external package can add
// sub-plug-ins to a built-in OS.
void register_subplugins(const State& st, PyObject* module, py::handle self, py::handle plugin_os,
                         py::handle os_module) {
    auto [search, package] = walk_root(st, module, os_module);
    // walk_packages puts the prefix before each name it yields. The trailing dot makes the names
    // absolute, as import_module and subplugin_key need; it also lets the walk import packages to
    // descend into them.
    py::object prefix = steal(PyNumber_Add(package.ptr(), st.dot.ptr()));
    py::object pkgutil = module_global(module, st.n_pkgutil);
    py::object walk = call_method(pkgutil, st.n_walk_packages, search, prefix);
    py::object it = steal(PyObject_GetIter(walk.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object info = py::reinterpret_steal<py::object>(raw);
        auto fields = unpack(info, 3);
        const py::object& name = fields[1];
        // The third field tells whether the entry is a package. Plain modules are skipped, so a
        // sub-plug-in has to be a package to be registered.
        if (!truth(fields[2])) continue;
        // Without the marker, split would return the whole name as one piece: "demo.bgp" would
        // wrongly produce the key "bgp".
        int inside = PySequence_Contains(name.ptr(), st.plugins_marker.ptr());
        if (inside < 0) throw_error();
        if (!inside) continue;
        py::object key = subplugin_key(st, name);
        // An empty key means the package is the OS level itself, which is not a sub-plug-in.
        if (!truth(key)) continue;
        py::object message = steal(PyUnicode_FromFormat("Loading subplugin %U from %S", key.ptr(), name.ptr()));
        debug(st, message);
        py::object table = st.maps.setdefault(get_attr(self, st.n_subplugins), plugin_os, steal(PyDict_New()));
        py::object sub_module = import_module(st, module, name);
        // The first module stored under a key stays, so a built-in or earlier sub-plug-in is not
        // replaced, although the later one has been imported by now.
        st.maps.setdefault(table, key, sub_module);
    }
    if (PyErr_Occurred()) throw_error();
}

// group_name is the name of a module global that holds the group, not the group itself. The result
// is copied into a real list because the caller measures, concatenates and walks it.
py::object entry_points_of(const State& st, PyObject* module, py::handle group_name) {
    py::object iter_entry_points = module_global(module, st.n_iter_entry_points);
    py::object group = module_global(module, group_name);
    return steal(PySequence_List(call_kw(iter_entry_points, st.kw_group, group).ptr()));
}

// Lists one module name per line in a single warning. If the warning filters turn
// DeprecationWarning into an error, the exception ends discovery before any entry point is loaded,
// and the registry stays marked as not loaded.
void warn_deprecated(const State& st, PyObject* module, py::handle deprecated) {
    py::object names = steal(PyList_New(0));
    for_each_in_list(deprecated, [&](const py::object& entry_point) {
        if (PyList_Append(names.ptr(), get_attr(entry_point, st.n_module_name).ptr()) < 0) throw_error();
    });
    py::object joined = steal(PyUnicode_Join(st.newline.ptr(), names.ptr()));
    py::object message = call_kw(get_attr(st.deprecated_message, st.n_format), st.kw_plugins, joined);
    py::object warnings = module_global(module, st.n_warnings);
    call_method(warnings, st.n_warn, message, py::handle(PyExc_DeprecationWarning));
}

py::object registry_discover_external_plugins(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    PyObject* module = a.module();
    py::object discovered = entry_points_of(st, module, st.n_ENTRYPOINT_GROUP);
    py::object deprecated = entry_points_of(st, module, st.n_DEPRECATED_ENTRYPOINT_GROUP);
    // PyList_GET_SIZE does no type check, so it relies on entry_points_of returning an actual
    // list.
    if (PyList_GET_SIZE(deprecated.ptr()) > 0) warn_deprecated(st, module, deprecated);

    // Current entry points first, so that they win over deprecated ones.
    py::object all = steal(PySequence_Concat(discovered.ptr(), deprecated.ptr()));
    for_each_in_list(all, [&](const py::object& plugin) {
        // `%U` in PyUnicode_FromFormat requires a real str, hence the conversion for the message.
        // The registry key below is the entry point's own name attribute.
        py::object plugin_name = text_of(get_attr(plugin, st.n_name));
        py::object module_name = text_of(get_attr(plugin, st.n_module_name));
        debug(st, steal(PyUnicode_FromFormat("Loading external plugin %U from %U", plugin_name.ptr(),
                                             module_name.ptr())));
        py::object plugin_os = get_attr(plugin, st.n_name);
        // Loading imports the plug-in's code. An exception from it propagates, so one broken entry
        // point stops the discovery of those after it.
        py::object os_module = call_method(plugin, st.n_load);
        st.maps.setdefault(get_attr(self, st.n_plugins), plugin_os, os_module);
        register_subplugins(st, module, self, plugin_os, os_module);
    });
    return py::none();
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_addon_registry(Module& m) {
    State& st = m.make_state<State>();
    // module_global finds `os`, `pkgutil`, `warnings` and `importlib` here by name, so these
    // attributes must exist before a registry loads anything.
    m.attr("os", import("os"))
        .attr("pkgutil", import("pkgutil"))
        .attr("logging", import("logging"))
        .attr("warnings", import("warnings"))
        .attr("importlib", import("importlib"));
    m.attr("iter_entry_points", from_import(m.obj().ptr(), py::str("pkg_resources"), py::str("iter_entry_points")));
    m.attr("vandra_warnings", from_import(m.obj().ptr(), py::str("vandra.log"), py::str("warnings")));
    // Discovery reads both group names from the module each time it runs, so a value replaced
    // before the first lookup is the one searched.
    m.attr("ENTRYPOINT_GROUP", py::str("vandra.utils.xfer.plugins"));
    m.attr("DEPRECATED_ENTRYPOINT_GROUP", py::str("korrin.utils.xfer.plugins"));
    m.attr("__all__", py::list(py::make_tuple("ENTRYPOINT_GROUP", "AddonRegistry")));
    // Must be set before any discovery, since debug calls straight through this handle.
    st.logger = m.logger();
    m.attr("logger", st.logger);

    // The signature strings fix the argument positions that the native functions index: for "self,
    // os, subplugin_dotted_name", a[1] is the OS and a[2] the dotted name. Reordering one means
    // changing the other.
    m.attr("AddonRegistry",
           ClassBuilder(m, "AddonRegistry", py::tuple(), nullptr)
               .method("__init__", "self", nullptr, registry_init)
               .method("get_plugin", "self, os", nullptr, registry_get_plugin)
               .method("get_subplugin", "self, os, subplugin_dotted_name", nullptr, registry_get_subplugin)
               .method("populate_builtin_plugins", "self",
                       "register all built-in os-level plugins and their subplugins.",
                       registry_populate_builtin_plugins)
               .method("discover_external_plugins", "self", kDiscoverDoc, registry_discover_external_plugins)
               .build());
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(addon_registry, vandra::exec_addon_registry)
