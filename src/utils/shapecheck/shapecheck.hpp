// vandra.utils.shapecheck: the schema engine, shared declarations.
//
// Validation wraps every nested piece of data in a new `Schema` object.  Those
// wrapping objects are never seen by callers, so the engine keeps them as a
// C++ view (schema, its type, a lazily built key path) and makes no Python
// object for them; the schema objects of the caller's tree are real Python
// instances and are reached through their own `validate`.
#pragma once

#include "core/core.hpp"

namespace vandra::shapecheck {

// Which of the module's own `validate` functions a class resolves to.
enum class Validator { foreign, schema, and_, or_, default_, use, list_of, path_aware_use };

struct State : ModuleState {
    PyObject* module_dict = nullptr;  // borrowed: lives as long as the module

    // The module's classes, as created at load.
    Held<> Schema, Optional, Any, And, Or, Default, Fallback, Use, ListOf, PathAwareUse, Path;
    // Their `validate` functions, to know when a class keeps ours (indexed
    // by Validator).
    Held<> fn_validate[8];

    // Imported at load.
    Held<> OrderedDict, ListDict, Location, chainget, re_compile, Mapping, chr;
    Held<> SchemaError, SchemaClassError, SchemaFallbackError, SchemaFallbackLoopError,
        SchemaMissingKeyError, SchemaTypeError, SchemaUnsupportedKeyError, SchemaValueError;

    HeldStr n_schema = intern("schema");
    HeldStr n_schemaType = intern("schemaType");
    HeldStr n_missed = intern("missed");
    HeldStr n_path = intern("path");
    HeldStr n_schemas = intern("schemas");
    HeldStr n_default = intern("default");
    HeldStr n_fallback = intern("fallback");
    HeldStr n_validate = intern("validate");
    HeldStr n_locations = intern("locations");
    HeldStr n_advanced_datatypes = intern("advanced_datatypes");
    HeldStr n_apply_defaults = intern("apply_defaults");
    HeldStr n_apply_fallback = intern("apply_fallback");
    HeldStr n_collect_defaults = intern("collect_defaults");
    HeldStr n_collect_fallbacks = intern("collect_fallbacks");
    HeldStr n_keys = intern("keys");
    HeldStr n_copy = intern("copy");
    HeldStr n_append = intern("append");
    HeldStr n_pop = intern("pop");
    HeldStr n_split = intern("split");
    HeldStr n_match = intern("match");
    HeldStr n_reconstruct = intern("reconstruct");
    HeldStr n_name = intern("__name__");
    HeldStr n_str = intern("__str__");
    HeldStr n_Any = intern("Any");
    HeldStr n_Optional = intern("Optional");
    HeldStr text_list = intern("list");
    HeldStr text_star = intern("*");
    HeldStr text_dot = intern(".");
    HeldStr text_empty = intern("");
    Held<> kw_validate;  // ("locations", "advanced_datatypes")
};

// ---------------------------------------------------------------------------
// Key paths of wrapping objects
// ---------------------------------------------------------------------------

// The key path of a wrapping object, made only when something needs it: a
// leaf that validates has no use for its path, and most data are leaves.
class PathRef {
public:
    // The list itself (an object's `path` attribute, passed as it is).
    static PathRef given(py::handle list) { return PathRef(Kind::given, list, nullptr, py::handle()); }
    // The `path` attribute of a schema object, read when first needed.
    static PathRef attr_of(py::handle obj) { return PathRef(Kind::attr, obj, nullptr, py::handle()); }
    // A copy of another path, as `Schema(s, path)` stores.
    static PathRef copy_of(PathRef& parent) { return PathRef(Kind::copy, py::handle(), &parent, py::handle()); }
    // Another path extended by one key, as a child's `path + [key]`.
    static PathRef child(PathRef& parent, py::handle key) { return PathRef(Kind::child, py::handle(), &parent, key); }

    // The path list of the wrapping object.
    py::handle get(const State& st);
    // A list equal to the path that nobody else holds, for the `path` of a
    // wrapped schema object.  A private copy made for this wrapping object is
    // handed over as it is (the wrapping object has no further use for it)
    // unless the path is shared by several wrapping objects.
    py::object take_copy(const State& st);

    void share() { shared_ = true; }

private:
    enum class Kind { given, attr, copy, child };
    PathRef(Kind kind, py::handle base, PathRef* parent, py::handle key)
        : kind_(kind), base_(base), parent_(parent), key_(key) {}

    Kind kind_;
    py::handle base_;
    PathRef* parent_;
    py::handle key_;
    py::object made_;
    bool shared_ = false;
};

// A copy of a key path list, as a new plain list.
py::object copy_path(py::handle path);

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------

// A plain mismatch (wrong type, unequal literal) where the caller discards or
// defers the error: nothing is raised, and the error is built only if the
// caller ends up reporting it.
struct SoftFail {
    bool keep = false;  // record what the error needs, to build it later
    bool failed = false;
    py::object cls, path, schema, data;

    py::object make_error(const State& st, py::handle locations) const;
};

struct Ctx {
    State& st;
    py::handle locations;
    bool advanced;
    SoftFail* soft;  // null: every failure is raised
};

// A schema object as `validate` sees it: a real instance of the caller's
// schema tree (`self` set), or a wrapping object (`self` null).
struct View {
    py::handle self;
    py::handle schema;
    py::handle schema_type;
    PathRef* path;
};

// Schema.validate on a view.  Returns the validated data; an empty object
// means a soft failure recorded in ctx.soft; Python errors are thrown.
py::object dispatch(Ctx& c, View& v, py::handle data, bool top);

// A wrapping object Schema(schema, path) validating data.
py::object validate_wrapped(Ctx& c, py::handle schema, PathRef& path, py::handle data, bool top);

// Calls obj.validate(data, False, locations=..., advanced_datatypes=...),
// directly when obj's class keeps one of the module's own validators.
py::object call_validate(Ctx& c, py::handle obj, py::handle data);

// The real-object validators behind the class methods.
py::object schema_validate_obj(Ctx& c, py::handle self, py::handle data, bool top);
py::object and_validate_obj(Ctx& c, py::handle self, py::handle data, bool top);
py::object or_validate_obj(Ctx& c, py::handle self, py::handle data, bool top);
py::object default_validate_obj(Ctx& c, py::handle self, py::handle data, bool top);
py::object use_validate_obj(Ctx& c, py::handle self, py::handle data, bool path_aware);
py::object list_of_validate_obj(Ctx& c, py::handle self, py::handle data, bool top);

// Raises cls(path, schema, data, locations=...), or records a soft failure.
py::object mismatch(Ctx& c, py::handle cls, PathRef& path, py::handle schema, py::handle data);

// cls(*args, locations=locations)
py::object located_error(const State& st, py::handle cls, py::object args, py::handle locations);

// Text of a wrapping object: "Schema <path> (<type name>) <schema>".
py::object wrapper_text(const State& st, py::handle class_name, py::handle path, py::handle schema_type,
                        py::handle schema);

// chainget(locations, keys), with the exceptions that mean "no record" turned
// into an empty object.  `context` becomes the context of any other error.
py::object lookup_record(const State& st, py::handle locations, py::handle keys, bool type_error_is_missing,
                         bool attribute_error_is_missing, py::handle context);

// Defaults and fallbacks, collected from the schema and applied before the
// outermost validation.
py::object apply_defaults(State& st, View& v, py::handle data);
py::object apply_fallback(State& st, View& v, py::handle data);
py::object collect_defaults(State& st, View& v);
py::object collect_fallbacks(State& st, View& v);

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

inline py::object type_of(py::handle obj) {
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// The class named `name` in the module's namespace now (NameError if gone).
py::handle module_global(const State& st, py::handle name);

// The name of a class, as its __name__ gives it.
py::object type_name(py::handle type);

}  // namespace vandra::shapecheck
