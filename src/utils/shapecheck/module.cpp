// vandra.utils.shapecheck: validation of nested data against declarative
// schemas.  The module's classes and their methods; the logic lives in the
// other sources of this folder.
#include "utils/shapecheck/keypaths.hpp"

namespace vandra::shapecheck {
namespace {

// Connects the Python classes Schema, Optional, Any, And, Or, Default, Fallback, Use, ListOf,
// PathAwareUse and Path to the C++ engine. The functions unpack positional arguments from Args,
// read or set attributes on the Python object, and hand the real work to the engine. A top-level
// validation first fills in defaults, then resolves fallbacks, and then runs the object's
// validator, taking a shorter route when the class and instance have not replaced the preparation
// methods. exec_shapecheck fills the shared State with imported objects, the classes and their
// original methods, so it has to run before the other functions can use that state.
State& state(Args& a) { return a.state<State>(); }

// A path argument given as a truthy list is copied; anything false gives a
// new empty list.
py::object own_path(const State& st, py::handle path) {
    // The copy keeps later changes to the caller's list out of this object. A non-empty tuple
    // fails here because tuples have no copy method, while an empty one is simply replaced by a
    // new list.
    return truth(path) ? call_method(path, st.n_copy) : steal(PyList_New(0));
}

// Sets the four attributes of a schema object, as Schema(schema, path) does.
void init_schema(const State& st, py::handle self, py::handle schema, py::handle path) {
    set_attr(self, st.n_schema, schema);
    // The type is taken once, at construction, so assigning another schema to the object later
    // does not update it.
    set_attr(self, st.n_schemaType, type_of(schema));
    set_attr(self, st.n_missed, steal(PyList_New(0)));
    set_attr(self, st.n_path, own_path(st, path));
}

// The two numbers are argument positions. A negative advanced_at means the method has no such
// parameter: the test stops there and the flag is true, as it also is when the argument is
// omitted. Missing locations become None.
Ctx context(Args& a, Py_ssize_t locations_at, Py_ssize_t advanced_at) {
    return Ctx{state(a), a.get(locations_at, py::none()), advanced_at < 0 || a.truth(advanced_at, true), nullptr};
}

// ---------------------------------------------------------------------------
// Schema
// ---------------------------------------------------------------------------

py::object schema_init(Args& a) {
    init_schema(state(a), a[0], a[1], a.get(2, py::none()));
    return py::none();
}

py::object schema_str(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    // The name comes from the object's actual class, so a subclass that inherits this method is
    // shown under its own name.
    py::object class_name = type_name(type_of(self));
    py::object path = get_attr(self, st.n_path);
    py::object schema_type = get_attr(self, st.n_schemaType);
    py::object schema = get_attr(self, st.n_schema);
    return wrapper_text(st, class_name, path, schema_type, schema);
}

// The text is looked up by name on the object, so And and Or, which register their own __str__,
// show that same text in their repr.
py::object schema_repr(Args& a) { return call_method(a[0], state(a).n_str); }

py::object schema_priority(Args& a) {
    const State& st = state(a);
    // Any is tested before Optional because it derives from Optional; in the other order an Any
    // object would give 2 instead of 3. A Default or Fallback object gives 2, and a plain value
    // such as a string gives 1. Both classes are read from the module's globals at each call, so a
    // name rebound there is respected.
    py::object any_cls = borrow(module_global(st, st.n_Any));
    if (is_instance(a[1], any_cls)) return py::int_(3);
    py::object optional_cls = borrow(module_global(st, st.n_Optional));
    if (is_instance(a[1], optional_cls)) return py::int_(2);
    return py::int_(1);
}

// A real schema object as the engine's view of it.
struct ObjectView {
    // Members are initialised in the order declared here, so view must stay last: it is built from
    // the three before it. It also keeps the address of path, so a copied ObjectView would still
    // point into the object it was copied from.
    py::object schema, schema_type;
    PathRef path;
    View view;

    ObjectView(const State& st, py::handle self)
        : schema(get_attr(self, st.n_schema)),
          schema_type(get_attr(self, st.n_schemaType)),
          path(PathRef::attr_of(self)),
          view{self, schema, schema_type, &path} {}
};

py::object schema_collect_defaults(Args& a) {
    State& st = state(a);
    ObjectView ov(st, a[0]);
    return collect_defaults(st, ov.view);
}

py::object schema_collect_fallbacks(Args& a) {
    State& st = state(a);
    ObjectView ov(st, a[0]);
    return collect_fallbacks(st, ov.view);
}

py::object schema_apply_defaults(Args& a) {
    State& st = state(a);
    ObjectView ov(st, a[0]);
    return apply_defaults(st, ov.view, a[1]);
}

py::object schema_apply_fallback(Args& a) {
    State& st = state(a);
    ObjectView ov(st, a[0]);
    return apply_fallback(st, ov.view, a[1]);
}

// True when the object prepares its data with the module's own defaults and
// fallback operations, so that they can run without being looked up and
// called as methods: nothing of the class or the instance replaces them.
bool keeps_own_preparation(const State& st, py::handle self) {
    // A class that defines __getattribute__ or __getattr__ has a different slot here. Its
    // attribute lookups can return anything, so the checks below would prove nothing about it.
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    // Held: a comparison in the instance dict may run code that changes the
    // object's class.
    py::object type = type_of(self);
    // An object without an instance dict (slots only) has nothing of its own.
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) {
        // AttributeError means there is no instance dict, which is acceptable. Any other error,
        // such as running out of memory, is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
    }
    // Both places must be checked for each name: a subclass may override the method, and an entry
    // in the instance dict hides a plain function of the class. One replacement is enough to send
    // the caller to the ordinary method calls.
    for (size_t i = 0; i < std::size(st.fn_prepare); ++i) {
        if (!type_keeps(type, st.n_prepare[i], st.fn_prepare[i])) return false;
        if (dict && dict_has(dict, st.n_prepare[i])) return false;
    }
    return true;
}

// A validation entered from Python: defaults and fallbacks first at the top,
// then the object's validator built and run.
py::object validate_entry(Ctx& c, py::handle self, Validator kind, py::handle data, bool top) {
    State& st = c.st;
    // With top false the data goes to the validator as it is, with no defaults or fallbacks
    // applied.
    if (!top) return validate_compiled(c, self, kind, data);
    if (kind == Validator::schema && keeps_own_preparation(st, self)) {
        ObjectView ov(st, self);
        Prepared prepared = prepare_top(st, ov.view, data);
        // The tree is tried before the plan, and with neither the prepared data takes the ordinary
        // compiled route. The roots belong to prepared, which stays alive as a local until the
        // validator returns.
        if (prepared.tree) return validate_compiled_placing(c, self, prepared.data, prepared.tree->root());
        if (prepared.plan) return validate_compiled_planned(c, self, prepared.data, prepared.plan->root());
        return validate_compiled(c, self, kind, prepared.data);
    }
    // Reached when some preparation method is replaced, so both are called by name and overrides
    // take effect. Fallbacks run on the result of the defaults, so each override has to return the
    // data and not just change it in place.
    py::object with_defaults = call_method(self, st.n_apply_defaults, data);
    py::object prepared = call_method(self, st.n_apply_fallback, with_defaults);
    return validate_compiled(c, self, kind, prepared);
}

py::object schema_validate(Args& a) {
    Ctx c = context(a, 3, 4);
    // The fallback value true repeats the default of top in VALIDATE_TOP; the two have to change
    // together.
    return validate_entry(c, a[0], Validator::schema, a[1], a.truth(2, true));
}

// ---------------------------------------------------------------------------
// Any
// ---------------------------------------------------------------------------

py::object any_init(Args& a) {
    const State& st = state(a);
    // The constructor takes no schema, so path is argument 1 here and not 2 as in schema_init. A
    // fixed text fills the schema's place.
    init_schema(st, a[0], st.text_star, a.get(1, py::none()));
    return py::none();
}

// ---------------------------------------------------------------------------
// And, Or
// ---------------------------------------------------------------------------

py::object combinator_init(Args& a) {
    const State& st = state(a);
    // Positional arguments are collected apart from the numbered ones, so path, which is
    // keyword-only, is argument 1. The schema, its type and the missed list are not set here;
    // schema_str reads the first two, so these classes need combinator_str instead.
    set_attr(a[0], st.n_schemas, a.varargs());
    set_attr(a[0], st.n_path, own_path(st, a.get(1, py::none())));
    return py::none();
}

py::object combinator_str(Args& a) {
    const State& st = state(a);
    py::object class_name = type_name(type_of(a[0]));
    py::object schemas = get_attr(a[0], st.n_schemas);
    py::object text = steal(PyObject_Format(schemas.ptr(), st.text_empty.ptr()));
    return steal(PyUnicode_FromFormat("%S %U", class_name.ptr(), text.ptr()));
}

// Combinators hand `top` on to the wrapping objects of their schemas, which
// the interpreted engine does.
py::object and_validate(Args& a) {
    Ctx c = context(a, 3, 4);
    if (a.truth(2, false)) return and_validate_obj(c, a[0], a[1], true);
    // With top false there is nothing to hand on, so the compiled validator can do the work.
    return validate_compiled(c, a[0], Validator::and_, a[1]);
}

py::object or_validate(Args& a) {
    Ctx c = context(a, 3, 4);
    if (a.truth(2, false)) return or_validate_obj(c, a[0], a[1], true);
    return validate_compiled(c, a[0], Validator::or_, a[1]);
}

// ---------------------------------------------------------------------------
// Default, Fallback
// ---------------------------------------------------------------------------

py::object default_init(Args& a) {
    const State& st = state(a);
    // The arguments are self, schema, default and path, so the default is number 2 and the path
    // number 3.
    set_attr(a[0], st.n_default, a[2]);
    init_schema(st, a[0], a[1], a.get(3, py::none()));
    return py::none();
}

py::object default_validate(Args& a) {
    Ctx c = context(a, 3, 4);
    // None is answered before anything else, even at the top: the stored default is returned as it
    // is, not a copy and not checked against the schema.
    if (a[1].is_none()) return get_attr(a[0], c.st.n_default);
    return validate_entry(c, a[0], Validator::schema, a[1], a.truth(2, false));
}

py::object fallback_init(Args& a) {
    const State& st = state(a);
    // The dotted text becomes a key path: "server.port" gives ("server", "port"), and a text
    // without a dot gives a tuple of one. The split comes first, so a value without that method
    // raises before any attribute is set.
    py::object parts = call_method(a[2], st.n_split, st.text_dot);
    set_attr(a[0], st.n_fallback, steal(PySequence_Tuple(parts.ptr())));
    // Fallback has no path parameter, so the object starts with a new empty list.
    init_schema(st, a[0], a[1], py::none());
    return py::none();
}

// ---------------------------------------------------------------------------
// Use, ListOf, PathAwareUse
// ---------------------------------------------------------------------------

py::object use_validate(Args& a) {
    // The -1 says that this signature has no advanced_datatypes parameter of its own, which leaves
    // the flag true. The last argument of the call below is what separates Use from PathAwareUse.
    Ctx c = context(a, 3, -1);
    return use_validate_obj(c, a[0], a[1], false);
}

py::object path_aware_use_validate(Args& a) {
    Ctx c = context(a, 3, -1);
    return use_validate_obj(c, a[0], a[1], true);
}

py::object list_of_validate(Args& a) {
    Ctx c = context(a, 3, 4);
    // As with And and Or, a true top takes the interpreted route and a false one the compiled
    // validator.
    if (a.truth(2, false)) return list_of_validate_obj(c, a[0], a[1], true);
    return validate_compiled(c, a[0], Validator::list_of, a[1]);
}

// ---------------------------------------------------------------------------
// Path
// ---------------------------------------------------------------------------

// Path's methods run on tuples; through the class they may be handed
// anything, which tuple's own methods refuse.
void check_tuple(py::handle self, const char* method) {
    if (PyTuple_Check(self.ptr())) return;
    PyErr_Format(PyExc_TypeError, "descriptor '%s' requires a 'tuple' object but received a '%.200s'", method,
                 Py_TYPE(self.ptr())->tp_name);
    throw_error();
}

py::object path_hash(Args& a) {
    check_tuple(a[0], "__hash__");
    // Calls tuple's own slot directly; hashing through PyObject_Hash would dispatch to the class's
    // __hash__ and come back here. The slot returns -1 only to report an error, for example when
    // an element is unhashable.
    Py_hash_t h = PyTuple_Type.tp_hash(a[0].ptr());
    if (h == -1) throw_error();
    return steal(PyLong_FromSsize_t(h));
}

py::object path_eq(Args& a) {
    const State& st = state(a);
    check_tuple(a[0], "__eq__");
    // Anything that is not a Path gives False, so a plain tuple with the same elements is unequal
    // to the Path.
    if (!is_instance(a[1], st.Path)) return py::bool_(false);
    // An object may claim to be a Path without being a tuple: its items
    // are compared as a zip over it would compare them.
    py::object self = borrow(a[0]);
    py::object other = PyTuple_Check(a[1].ptr()) ? borrow(a[1]) : snapshot(a[1]);
    const Py_ssize_t n = PyTuple_GET_SIZE(self.ptr());
    // Lengths are compared first, so paths of 2 and 3 elements differ without any element being
    // looked at, and the loop can index both tuples up to n. Two empty paths are equal.
    if (PyTuple_GET_SIZE(other.ptr()) != n) return py::bool_(false);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The order of the arguments matters because a text on the left is a pattern:
        // Path(("a.c",)) == Path(("abc",)) holds, while the reverse comparison does not.
        if (!pair_holds(st, tuple_item(self, i), tuple_item(other, i))) return py::bool_(false);
    }
    return py::bool_(true);
}

py::object path_is_dynamic(Args& a) { return py::bool_(is_dynamic(state(a), elements_of(a[0]))); }

py::object path_missing_from(Args& a) {
    State& st = state(a);
    // The collection is wrapped anew for each call, so the search structures it builds are not
    // shared between calls.
    KnownPaths known(st, a[1]);
    return known.missing(elements_of(a[0]));
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

constexpr const char* VALIDATE_TOP = "self, data, top=True, locations=None, advanced_datatypes=True";
// The order of names in these strings fixes the numbers used with Args: self 0, data 1, top 2,
// locations 3, advanced_datatypes 4. Moving a parameter means changing the matching context and
// truth calls too.
constexpr const char* VALIDATE = "self, data, top=False, locations=None, advanced_datatypes=True";
// A caller may still pass advanced_datatypes by keyword; it lands in kwargs, and the two methods
// using this signature do not read it.
constexpr const char* VALIDATE_KW = "self, data, top=False, locations=None, **kwargs";

py::object imported(Module& m, const char* module, const char* name) {
    py::object obj = import_from(module, name);
    // Publishes the object under its own name in this module as well, so Python code can import it
    // from here.
    m.attr(name, obj);
    return obj;
}

void keep_validator(State& st, Validator which, py::handle cls) {
    // The enum's value is the slot number. The class has to be built before this call, since its
    // validate method is read from it.
    st.fn_validate[static_cast<int>(which)] = get_attr(cls, st.n_validate);
}

void keep_preparation(State& st) {
    // These are the functions keeps_own_preparation compares against, so they must be taken from
    // the class before anyone can replace its methods.
    for (size_t i = 0; i < std::size(st.fn_prepare); ++i) st.fn_prepare[i] = get_attr(st.Schema, st.n_prepare[i]);
}

void exec_shapecheck(Module& m) {
    State& st = m.make_state<State>();
    // This is the module's live dict and not a copy, so the names set further down appear in it
    // too.
    st.module_dict = PyModule_GetDict(m.obj().ptr());
    st.kw_validate = py::make_tuple(st.n_locations, st.n_advanced_datatypes);
    st.chr = import_from("builtins", "chr");

    py::object re = import("re");
    m.attr("re", re);
    st.re_compile = re.attr("compile");
    st.Mapping = import_from("collections.abc", "Mapping");
    st.OrderedDict = imported(m, "collections", "OrderedDict");
    st.ListDict = imported(m, "vandra.datastructures", "ListDict");
    const char* errors = "vandra.utils.exceptions";
    st.SchemaError = imported(m, errors, "SchemaError");
    st.SchemaClassError = imported(m, errors, "SchemaClassError");
    // Published on the module but not kept in the state, unlike the other exceptions.
    imported(m, errors, "SchemaEmptyParserError");
    st.SchemaFallbackError = imported(m, errors, "SchemaFallbackError");
    st.SchemaFallbackLoopError = imported(m, errors, "SchemaFallbackLoopError");
    st.SchemaMissingKeyError = imported(m, errors, "SchemaMissingKeyError");
    st.SchemaTypeError = imported(m, errors, "SchemaTypeError");
    st.SchemaUnsupportedKeyError = imported(m, errors, "SchemaUnsupportedKeyError");
    st.SchemaValueError = imported(m, errors, "SchemaValueError");
    st.Location = imported(m, "vandra.utils.locations", "Location");
    st.chainget = imported(m, "vandra.utils.utils", "chainget");

    // Schema is built first because the other schema classes name it, or a class derived from it,
    // as their base. Its validate defaults top to true, while the overrides below default it to
    // false.
    st.Schema = ClassBuilder(m, "Schema", py::tuple(), nullptr)
                    .method("__init__", "self, schema, path=None", nullptr, schema_init)
                    .method("__str__", "self", nullptr, schema_str)
                    .method("__repr__", "self", nullptr, schema_repr)
                    .classmethod("priority", "cls, obj", nullptr, schema_priority)
                    .method("collect_defaults", "self", nullptr, schema_collect_defaults)
                    .method("collect_fallbacks", "self", nullptr, schema_collect_fallbacks)
                    .method("apply_defaults", "self, data", nullptr, schema_apply_defaults)
                    .method("apply_fallback", "self, data", nullptr, schema_apply_fallback)
                    .method("validate", VALIDATE_TOP, nullptr, schema_validate)
                    .build();
    m.attr("Schema", st.Schema);
    keep_validator(st, Validator::schema, st.Schema);
    // Has to follow the assignment of st.Schema, which it reads.
    keep_preparation(st);

    // Adds no methods, so its objects validate exactly as Schema does, with top true by default.
    // The class matters as a marker that priority recognises.
    st.Optional = ClassBuilder(m, "Optional", py::make_tuple(st.Schema), "Marks an optional part of the schema.")
                      .build();
    m.attr("Optional", st.Optional);

    st.Any = ClassBuilder(m, "Any", py::make_tuple(st.Optional), nullptr)
                 .method("__init__", "self, path=None", nullptr, any_init)
                 .build();
    m.attr("Any", st.Any);

    st.And = ClassBuilder(m, "And", py::make_tuple(st.Schema), nullptr)
                 .method("__init__", "self, *args, path=None", nullptr, combinator_init)
                 .method("__str__", "self", nullptr, combinator_str)
                 .method("validate", VALIDATE, nullptr, and_validate)
                 .build();
    m.attr("And", st.And);
    keep_validator(st, Validator::and_, st.And);

    st.Or = ClassBuilder(m, "Or", py::make_tuple(st.Schema), nullptr)
                .method("__init__", "self, *args, path=None", nullptr, combinator_init)
                .method("__str__", "self", nullptr, combinator_str)
                .method("validate", VALIDATE, nullptr, or_validate)
                .build();
    m.attr("Or", st.Or);
    keep_validator(st, Validator::or_, st.Or);

    st.Default = ClassBuilder(m, "Default", py::make_tuple(st.Optional), nullptr)
                     .method("__init__", "self, schema, default, path=None", nullptr, default_init)
                     .method("validate", VALIDATE, nullptr, default_validate)
                     .build();
    m.attr("Default", st.Default);
    keep_validator(st, Validator::default_, st.Default);

    // Defines no validate of its own, so there is none to keep; it inherits Schema's, including
    // the true default for top.
    st.Fallback = ClassBuilder(m, "Fallback", py::make_tuple(st.Optional), nullptr)
                      .method("__init__", "self, schema, fallback", nullptr, fallback_init)
                      .build();
    m.attr("Fallback", st.Fallback);

    st.Use = ClassBuilder(m, "Use", py::make_tuple(st.Schema), nullptr)
                 .method("validate", VALIDATE_KW, nullptr, use_validate)
                 .build();
    m.attr("Use", st.Use);
    keep_validator(st, Validator::use, st.Use);

    st.ListOf = ClassBuilder(m, "ListOf", py::make_tuple(st.Schema), nullptr)
                    .method("validate", VALIDATE, nullptr, list_of_validate)
                    .build();
    m.attr("ListOf", st.ListOf);
    keep_validator(st, Validator::list_of, st.ListOf);

    st.PathAwareUse = ClassBuilder(m, "PathAwareUse", py::make_tuple(st.Schema), nullptr)
                          .method("validate", VALIDATE_KW, nullptr, path_aware_use_validate)
                          .build();
    m.attr("PathAwareUse", st.PathAwareUse);
    keep_validator(st, Validator::path_aware_use, st.PathAwareUse);

    // Both __hash__ and __eq__ are registered because a Python class that defines equality alone
    // becomes unhashable. With no __init__ here, construction is tuple's: one iterable of keys.
    st.Path = ClassBuilder(m, "Path", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyTuple_Type))), nullptr)
                  .method("__hash__", "self", nullptr, path_hash)
                  .method("__eq__", "self, other", nullptr, path_eq)
                  .method("is_dynamic", "self", nullptr, path_is_dynamic)
                  .method("missing_from", "self, paths", nullptr, path_missing_from)
                  .build();
    m.attr("Path", st.Path);

    py::list all;
    // Path and PathAwareUse are left out, as are the imported names, so a star import does not
    // bring them in; they can still be imported by name.
    for (const char* name : {"Schema", "Optional", "Any", "Or", "ListOf", "Default", "Fallback", "Use", "And"}) {
        all.append(py::str(name));
    }
    m.attr("__all__", all);
}

}  // namespace
}  // namespace vandra::shapecheck

// The function is named in full because this line stands outside its namespace.
VANDRA_MODULE(shapecheck, vandra::shapecheck::exec_shapecheck)
