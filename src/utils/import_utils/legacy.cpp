// vandra.utils.import_utils.legacy: translation of legacy module names to
// current ones, and the import hook that serves current modules under their
// legacy names.
#include "core/core.hpp"
#include "core/iteration.hpp"

#include <string>
#include <utility>

namespace vandra {
namespace {

// Serves imports of old module names by translating them and handing out the module found under
// the new name. Registration fills two tables and two lists of callables on the importer class,
// one of each per direction, and every translation reads them through the class it is called on,
// so a new entry counts from the next import. An import that reaches the installed hook is
// translated, checked for existence and answered with a spec that carries the old name and a
// loader that knows the new one. The import system then runs the loader's two steps in order:
// creation imports the new module, execution enters it in sys.modules under the old name. The
// reverse tables serve that last step, which also gives old names to other modules already loaded.
struct State : ModuleState {
    // Held as the module, not as its `modules` and `meta_path`, so that each use sees the objects
    // sys has at that moment.
    Held<> sys;
    Held<> find_spec;    // importlib.util.find_spec
    Held<> module_spec;  // importlib.machinery.ModuleSpec
    // The keyword names for the ModuleSpec call, in the order in which find_spec lays out its
    // argument array.
    Held<> spec_kwnames;
    HeldStr name_importmap = intern("_importmap");
    HeldStr name_reverse_importmap = intern("_reverse_importmap");
    HeldStr name_translators = intern("_custom_translators");
    HeldStr name_reverse_translators = intern("_custom_reverse_translators");
    HeldStr name_translate = intern("translate");
    HeldStr name_reverse_translate = intern("reverse_translate");
    HeldStr name_startswith = intern("startswith");
    HeldStr name_replace = intern("replace");
    HeldStr name_append = intern("append");
    HeldStr name_update = intern("update");
    HeldStr name_insert = intern("insert");
    HeldStr name_modules = intern("modules");
    HeldStr name_meta_path = intern("meta_path");
    HeldStr name_module_name = intern("_module_name");
    HeldStr name_dunder_name = intern("__name__");
    HeldStr name_spec = intern("__spec__");
    HeldStr name_import = intern("__import__");
    HeldStr name_loader_class = intern("LegacyLoader");
    HeldStr name_importer_class = intern("LegacyImporter");
    HeldStr dot = intern(".");
};

// ---------------------------------------------------------------------------
// Translation
// ---------------------------------------------------------------------------

// One direction of the registry: a table of names and a list of translators,
// both read through the class at each use.
struct Direction {
    // Borrowed: both point at names held by State, so a Direction must not outlive the module
    // state it was built from.
    py::handle table_name;
    py::handle translators_name;
};

// `name` with its leading `key` (of length `key_length`) replaced by `value`.
py::object replace_leading(const State& st, py::handle name, py::handle key, Py_ssize_t key_length,
                           py::handle value) {
    // With an exact str as the value the result is a plain concatenation: for key "a.b" (length
    // 3), name "a.b.c" and value "x", the rest is ".c" and the answer "x.c".
    if (PyUnicode_CheckExact(value.ptr())) {
        py::object rest = steal(PyUnicode_Substring(name.ptr(), key_length, PY_SSIZE_T_MAX));
        return steal(PyUnicode_Concat(value.ptr(), rest.ptr()));
    }
    // A value of another type is left to str.replace, which accepts or refuses it. The count of 1
    // limits the change to the leading key: "a.b.a" with "a" mapped to "x" gives "x.b.a".
    py::object one = steal(PyLong_FromLong(1));
    return call_method(name, st.name_replace, key, value, one);
}

// True when `key` followed by "." begins `name`; both are str.
bool is_dotted_prefix(py::handle key, py::handle name, Py_ssize_t name_length) {
    Py_ssize_t key_length = PyUnicode_GET_LENGTH(key.ptr());
    // The length test has to come first, as it keeps the read at `key_length` inside the name. The
    // dot test then stops "a.b" from matching "a.bc", and is cheaper than comparing the text.
    if (key_length >= name_length || PyUnicode_READ_CHAR(name.ptr(), key_length) != '.') return false;
    Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), key.ptr(), 0, key_length, -1);
    if (r < 0) throw_error();
    return r != 0;
}

// The dotted-prefix step over a plain dict and a str name: one lookup per
// dot of the name.  Only when more than one prefix is registered does the
// insertion order have to be consulted, by a walk up to the first of them.
py::object translate_by_prefix(const State& st, py::handle table, py::handle name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    py::object found_key, found_value;
    bool several = false;
    // For "a.b.c" the dots are at 1 and 3, so "a" and "a.b" are looked up. The full name is never
    // tried here, since translate_with has already looked for it.
    Py_ssize_t at = PyUnicode_FindChar(name.ptr(), '.', 0, length, 1);
    for (; at >= 0; at = PyUnicode_FindChar(name.ptr(), '.', at + 1, length, 1)) {
        py::object prefix = steal(PyUnicode_Substring(name.ptr(), 0, at));
        py::object value = dict_lookup(table, prefix);
        if (!value) continue;
        // A second hit is enough to know that registration order decides, so the remaining dots
        // need no lookup.
        if (found_key) {
            several = true;
            break;
        }
        found_key = std::move(prefix);
        found_value = std::move(value);
    }
    // PyUnicode_FindChar answers -1 when there is no further dot and -2 on an error; both end the
    // loop, and only the second has an exception to pass on.
    if (at == -2) throw_error();
    if (!found_key) return py::object();
    if (several) {
        // The hit from the loop is the shortest prefix, not necessarily the first registered, so
        // it is dropped and the walk chooses. With "a.b" to "x" registered before "a" to "y",
        // "a.b.c" becomes "x.c"; in the opposite order it becomes "y.b.c".
        found_key = py::object();
        DictWalk walk(table);
        py::object key, value;
        while (walk.next(key, value)) {
            // The type test guards is_dotted_prefix, which reads the key's characters directly and
            // may be given only str.
            if (PyUnicode_Check(key.ptr()) && is_dotted_prefix(key, name, length)) {
                found_key = std::move(key);
                found_value = std::move(value);
                break;
            }
        }
        if (!found_key) return py::object();
    }
    return replace_leading(st, name, found_key, PyUnicode_GET_LENGTH(found_key.ptr()), found_value);
}

// The dotted-prefix step for any mapping and any name, as Python code would
// write it.
py::object translate_by_prefix_generic(const State& st, py::handle table, py::handle name) {
    py::object keys = steal(PyObject_GetIter(table.ptr()));
    // The first matching key in the table's own iteration order wins, the same choice that
    // translate_by_prefix makes for a plain dict.
    while (PyObject* next = PyIter_Next(keys.ptr())) {
        py::object key = steal(next);
        py::object prefix = steal(PyNumber_Add(key.ptr(), st.dot.ptr()));
        if (truth(call_method(name, st.name_startswith, prefix))) {
            py::object value = steal(PyObject_GetItem(table.ptr(), key.ptr()));
            py::object one = steal(PyLong_FromLong(1));
            return call_method(name, st.name_replace, key, value, one);
        }
    }
    // PyIter_Next returns null both at the end and on failure; only a pending exception tells the
    // two apart.
    if (PyErr_Occurred()) throw_error();
    return py::object();
}

// The first answer of the translators that is not None, or a null object.
py::object ask_translators(py::handle translators, py::handle name) {
    if (PyList_CheckExact(translators.ptr())) {
        // A translator may change the list: its length is read at each step
        // and the translator held while it runs, as a list iterator does.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(translators.ptr()); ++i) {
            py::object translator = list_item(translators, i);
            py::object result = call(translator, name);
            if (!result.is_none()) return result;
        }
        return py::object();
    }
    py::object iterator = steal(PyObject_GetIter(translators.ptr()));
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object translator = steal(next);
        py::object result = call(translator, name);
        if (!result.is_none()) return result;
    }
    if (PyErr_Occurred()) throw_error();
    return py::object();
}

// Tries an exact entry, then a dotted prefix, then the translators, and returns None when all of
// them pass. A table entry therefore beats any translator, and an exact entry beats a prefix: with
// "a" to "x" and "a.b" to "y", "a.b" gives "y" whatever the order of registration.
py::object translate_with(const State& st, const Direction& dir, py::handle cls, py::handle name) {
    py::object table = get_attr(cls, dir.table_name);
    // The quick path needs both types exact, because a subclass may override lookup, iteration or
    // the string methods; the other branch goes through those overrides.
    if (PyDict_CheckExact(table.ptr()) && PyUnicode_CheckExact(name.ptr())) {
        if (py::object exact = dict_lookup(table, name)) return exact;
        if (py::object result = translate_by_prefix(st, table, name)) return result;
    } else {
        int present = PySequence_Contains(table.ptr(), name.ptr());
        if (present < 0) throw_error();
        if (present) return steal(PyObject_GetItem(table.ptr(), name.ptr()));
        if (py::object result = translate_by_prefix_generic(st, table, name)) return result;
    }
    py::object translators = get_attr(cls, dir.translators_name);
    if (py::object result = ask_translators(translators, name)) return result;
    return py::none();
}

// Legacy to current. The tables are read from a[0], the class the method was called on, so a
// subclass with tables of its own is translated by those.
py::object translate(Args& a) {
    const State& st = a.state<State>();
    return translate_with(st, {st.name_importmap, st.name_translators}, a[0], a[1]);
}

py::object reverse_translate(Args& a) {
    const State& st = a.state<State>();
    return translate_with(st, {st.name_reverse_importmap, st.name_reverse_translators}, a[0], a[1]);
}

// ---------------------------------------------------------------------------
// Registration
// ---------------------------------------------------------------------------

// The error that makes a positional form unacceptable, or a null object:
// the unpacking's own error for a count other than two, an AssertionError
// for objects that cannot be called.  Checked whatever the interpreter's
// optimisation level, since a registered non-callable breaks every import
// that reaches the hook afterwards.
py::object translator_pair_error(py::handle args) {
    // The error is built and returned, not raised, so that register_translations can attach it as
    // the context of its own ValueError. The count is settled before items 0 and 1 are read.
    Py_ssize_t count = PyTuple_GET_SIZE(args.ptr());
    if (count < 2) {
        return call(py::handle(PyExc_ValueError),
                    py::str("not enough values to unpack (expected 2, got " + std::to_string(count) + ")"));
    }
    if (count > 2) return call(py::handle(PyExc_ValueError), py::str("too many values to unpack (expected 2)"));
    if (!PyCallable_Check(tuple_item(args, 0).ptr()) || !PyCallable_Check(tuple_item(args, 1).ptr())) {
        return steal(PyObject_CallNoArgs(PyExc_AssertionError));
    }
    return py::object();
}

// An exact list is appended to directly; anything else put in its place on the class gets its own
// `append` called.
void append_to(const State& st, py::handle list, py::handle item) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_error();
        return;
    }
    call_method(list, st.name_append, item);
}

// As in append_to, an exact dict takes the direct road and any other mapping has its own `update`
// called.
void update(const State& st, py::handle table, py::handle entries) {
    if (PyDict_CheckExact(table.ptr())) {
        if (PyDict_Update(table.ptr(), entries.ptr()) < 0) throw_error();
        return;
    }
    call_method(table, st.name_update, entries);
}

// Takes the pair of translators, the name mapping, or both in one call. The pair is checked before
// anything is stored, so a refused call leaves the class as it was, its keyword entries included.
py::object register_translations(Args& a) {
    const State& st = a.state<State>();
    py::handle cls = a[0];
    const py::tuple& args = a.varargs();
    if (PyTuple_GET_SIZE(args.ptr()) > 0) {
        if (py::object refused = translator_pair_error(args)) {
            py::object shown = steal(PyObject_Repr(args.ptr()));
            py::object message = py::str(
                "Must supply two functions to register: \n  - one to translate from legacy to modern\n"
                "  - one to translate from modern to legacy\nGot: ");
            message = steal(PyUnicode_Concat(message.ptr(), shown.ptr()));
            raise_with_context(call(py::handle(PyExc_ValueError), message), refused);
        }
        py::object translator = tuple_item(args, 0);
        py::object reverse_translator = tuple_item(args, 1);
        append_to(st, get_attr(cls, st.name_translators), translator);
        append_to(st, get_attr(cls, st.name_reverse_translators), reverse_translator);
    }
    const py::dict& kwargs = a.varkw();
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        update(st, get_attr(cls, st.name_importmap), kwargs);
        // The inverse keeps one legacy name per current name, and the last one given wins: for
        // a="x", b="x" it holds only "x" to "b". Both legacy names still translate to "x";
        // loader_exec_module copes with the name that has no way back.
        py::dict inverse;
        for_each_dict_item(kwargs, [&](const py::object& legacy, const py::object& current) {
            if (PyDict_SetItem(inverse.ptr(), current.ptr(), legacy.ptr()) < 0) throw_error();
        });
        update(st, get_attr(cls, st.name_reverse_importmap), inverse);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// The import hook
// ---------------------------------------------------------------------------

// importlib.util.find_spec(name) is not None.  A name already registered
// with a spec is answered from sys.modules as find_spec itself answers it.
bool platform_finds(const State& st, py::handle name) {
    // Relative and empty names are left to importlib. The length test also has to precede the read
    // of the first character.
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0 &&
        PyUnicode_READ_CHAR(name.ptr(), 0) != '.') {
        py::object modules = getattr_opt(st.sys, st.name_modules);
        if (modules && PyDict_CheckExact(modules.ptr())) {
            py::object module = dict_lookup(modules, name);
            if (module && !module.is_none()) {
                py::object spec = getattr_opt(module, st.name_spec);
                // A loaded module whose spec is absent or None is not answered here: it falls
                // through to importlib's find_spec, which raises ValueError for it.
                if (spec && !spec.is_none()) return true;
            }
        }
    }
    return !call(st.find_spec, name).is_none();
}

// Answering None passes the import on to the next finder, so names without a translation, and
// translations that lead to no module, fail or succeed as they would without the hook. If the new
// name is not loaded yet, importlib's search for it goes through sys.meta_path and may ask this
// hook again, so a chain of translations has to come to an end.
py::object find_spec(Args& a) {
    const State& st = a.state<State>();
    py::handle cls = a[0], name = a[1];
    // Called as an attribute of the class, so that a subclass's own `translate` is respected.
    py::object translated = call_method(cls, st.name_translate, name);
    if (translated.is_none() || !platform_finds(st, translated)) return py::none();
    py::object loader_class = module_global(a.module(), st.name_loader_class);
    py::object loader = call(loader_class, translated);
    // The empty first element is the scratch slot that PY_VECTORCALL_ARGUMENTS_OFFSET lets the
    // callee overwrite. The flag stands alone as the count because there are no positional
    // arguments: both values go by keyword, in the order of `spec_kwnames`.
    PyObject* argv[] = {nullptr, name.ptr(), loader.ptr()};
    return steal(PyObject_Vectorcall(st.module_spec.ptr(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     st.spec_kwnames.ptr()));
}

// Part of the finder protocol; there is nothing to drop, since the hook reads its tables afresh on
// each translation.
py::object invalidate_caches(Args&) { return py::none(); }

// Puts the class itself, not an instance, on sys.meta_path, which is why its methods are class
// methods. Position 0 has it asked before the finders already there. A second call finds the class
// present and changes nothing, not even its position.
py::object install(Args& a) {
    const State& st = a.state<State>();
    py::handle cls = a[0];
    py::object meta_path = get_attr(st.sys, st.name_meta_path);
    int present = PySequence_Contains(meta_path.ptr(), cls.ptr());
    if (present < 0) throw_error();
    if (present) return py::none();
    if (PyList_CheckExact(meta_path.ptr())) {
        if (PyList_Insert(meta_path.ptr(), 0, cls.ptr()) < 0) throw_error();
    } else {
        call_method(meta_path, st.name_insert, py::int_(0), cls);
    }
    return py::none();
}

// ---------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------

py::object loader_init(Args& a) {
    // The name kept is the translated one given by find_spec; loader_create_module imports it and
    // loader_exec_module looks it up again.
    set_attr(a[0], a.state<State>().name_module_name, a[1]);
    return py::none();
}

// Runs after loader_create_module, so the current module is already in sys.modules. The module
// object passed in is the blank one the import system made; it is replaced in sys.modules, and the
// import system reads the entry back from there to answer the import.
py::object loader_exec_module(Args& a) {
    const State& st = a.state<State>();
    py::object modules = get_attr(st.sys, st.name_modules);
    py::object importer = module_global(a.module(), st.name_importer_class);
    // Works on a snapshot because the loop adds entries to the mapping it goes through. With "old"
    // mapped to "new", a loaded "new.sub" is also entered as "old.sub", so a later import of that
    // name finds the same module object without going through the hook.
    for_each_in_tuple(snapshot(modules), [&](const py::object& name) {
        py::object legacy = call_method(importer, st.name_reverse_translate, name);
        if (legacy.is_none()) return;
        py::object module = steal(PyObject_GetItem(modules.ptr(), name.ptr()));
        if (PyObject_SetItem(modules.ptr(), legacy.ptr(), module.ptr()) < 0) throw_error();
    });
    // The requested name is set on its own because the loop may have missed it: where "a" and "b"
    // both map to "x", the reverse table knows only "b", and an import of "a" would otherwise end
    // with the blank module.
    py::object current = steal(PyObject_GetItem(modules.ptr(), get_attr(a[0], st.name_module_name).ptr()));
    py::object legacy_name = get_attr(a[1], st.name_dunder_name);
    if (PyObject_SetItem(modules.ptr(), legacy_name.ptr(), current.ptr()) < 0) throw_error();
    return py::none();
}

// Imports the current module for its entry in sys.modules; the return value is ignored, as
// __import__ gives the top-level package for a dotted name. Answering None asks the import system
// to make its default module, which loader_exec_module then replaces.
py::object loader_create_module(Args& a) {
    const State& st = a.state<State>();
    py::object importer = module_global(a.module(), st.name_import);
    call(importer, get_attr(a[0], st.name_module_name));
    return py::none();
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

constexpr const char* kUndocumented = "undocumented, do not use";

constexpr const char* kLoaderDoc =
    "Import loader that ditches the creation of the legacy module: it imports\n"
    "the new module instead and puts that very module in place of the old one.";

constexpr const char* kImporterDoc =
    "Import hook that lets users keep their legacy imports: old import\n"
    "statements are translated into newer ones, for example\n"
    "\n"
    "    from legacy.package.path import X\n"
    "\n"
    "becomes\n"
    "\n"
    "    from new_package.path import X\n"
    "\n"
    "Do not tamper with this class: the whole process imports through it once\n"
    "it is installed.";

constexpr const char* kRegisterDoc =
    "Register translations, in either or both of two forms:\n"
    "\n"
    "    register(translator, reverse_translator)\n"
    "        two callables: the first turns a legacy name into a new one, the\n"
    "        second a new name into a legacy one; each returns None for names\n"
    "        it does not handle.\n"
    "\n"
    "    register(**{'legacy.name': 'new.name', ...})\n"
    "        legacy names mapped to new names; a legacy name also stands for\n"
    "        the modules below it.";

py::tuple one_base(const char* module, const char* name) { return py::make_tuple(import_from(module, name)); }

void exec_legacy(Module& m) {
    State& st = m.make_state<State>();
    st.sys = import("sys");
    // Bound once at load, so a later replacement of importlib's function is not seen here. The
    // loader and importer classes, in contrast, are looked up in the module's globals at each use.
    st.find_spec = import_from("importlib.util", "find_spec");
    st.module_spec = import_from("importlib.machinery", "ModuleSpec");
    // The order must stay that of the values in find_spec's argument array, name first and loader
    // second, or the two would be swapped in the spec.
    st.spec_kwnames = py::make_tuple(intern("name"), intern("loader"));

    m.attr("LegacyLoader",
           ClassBuilder(m, "LegacyLoader", one_base("importlib.abc", "Loader"), kLoaderDoc)
               .method("__init__", "self, module_name", nullptr, loader_init)
               .method("exec_module", "self, legacy_module", kUndocumented, loader_exec_module)
               .method("create_module", "self, spec", kUndocumented, loader_create_module)
               .build());
    // The two dicts and two lists are class attributes that registration changes in place, so a
    // subclass shares them unless it defines its own.
    m.attr("LegacyImporter",
           ClassBuilder(m, "LegacyImporter", one_base("importlib.abc", "MetaPathFinder"), kImporterDoc)
               .attr("_importmap", py::dict())
               .attr("_reverse_importmap", py::dict())
               .attr("_custom_translators", py::list())
               .attr("_custom_reverse_translators", py::list())
               .classmethod("translate", "cls, name", "translates an old import string to a new import string",
                            translate)
               .classmethod("reverse_translate", "cls, name",
                            "translates a new import string to an old import string", reverse_translate)
               .classmethod("register", "cls, *args, **kwargs", kRegisterDoc, register_translations)
               .classmethod("find_spec", "cls, name, path=None, target=None", kUndocumented, find_spec)
               .classmethod("invalidate_caches", "cls", kUndocumented, invalidate_caches)
               .classmethod("install", "cls", kUndocumented, install)
               .build());
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(legacy, vandra::exec_legacy)
