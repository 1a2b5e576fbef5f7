// vandra.utils.shapecheck: the schema engine, shared declarations.
//
// Validation runs a tree of small validators built from the schema
// (compiled.cpp).  The interpreted engine (validate.cpp, combinators.cpp)
// remains for what the tree leaves to it: combinators validating with `top`
// and mapping types with lookups of their own.  It wraps every nested piece
// of data in a new `Schema` object; those wrapping objects are never seen by
// callers, so the engine keeps them as a C++ view (schema, its type, a lazily
// built key path) and makes no Python object for them; the schema objects of
// the caller's tree are real Python instances and are reached through their
// own `validate`.
#pragma once

#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/iteration.hpp"
#include "core/smallvec.hpp"

#include <memory>
#include <vector>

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
    // The default and fallback operations of Schema, to know when an object
    // keeps them (their names in n_prepare).
    Held<> fn_prepare[4];
    HeldStr n_prepare[4] = {intern("apply_defaults"), intern("apply_fallback"), intern("collect_defaults"),
                            intern("collect_fallbacks")};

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

    // Makes `list` (an exact list) equal to the path, in place; false when
    // the path is held in something other than plain lists.
    bool fill(const State& st, py::handle list);

private:
    enum class Kind { given, attr, copy, child };
    struct PathItems {
        static constexpr Py_ssize_t capacity = 48;
        py::object items[capacity];
        Py_ssize_t size = 0;
    };
    bool collect(const State& st, PathItems& out);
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
    // A path that outlives the record: a failure at it keeps the path
    // unmade until the error is built.
    PathRef* lasting = nullptr;
    bool at_lasting = false;

    py::object make_error(const State& st, py::handle locations);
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

// Which of the module's validators the object's class keeps, if any.
Validator validator_of(const State& st, py::handle obj);

// The schema compared with list, set, int, float, str, tuple, chr, bool and
// dict, in this order, as the dispatch compares it: the entry it equals, or
// null.
PyObject* plain_type(const State& st, py::handle schema, PyObject* chr);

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

// Or's report when every alternative failed.
struct OrFailure {
    py::object error;
    SoftFail soft;
    py::object schema;
};
[[noreturn]] void raise_or_failures(Ctx& c, py::handle own_path, PathRef& path, OrFailure* failures, size_t count,
                                   py::handle data);

// Calls a Use's function on the data (with the path list as well, when one
// is given) and reports its failure.
py::object use_apply(Ctx& c, py::handle self, py::handle fn, py::handle path, py::handle data);

// ListOf's walk over a list whose type was checked, the element validation
// given by the caller; `path` is the object's path list.
struct ElementCheck {
    virtual ~ElementCheck() = default;
    virtual py::object operator()(Ctx& c, PathRef& path, py::handle element) const = 0;
};
py::object list_of_apply(Ctx& c, py::handle path, const ElementCheck& check, py::handle data);

// The compiled engine: validates data against a real schema object whose
// class keeps one of the module's validators (`kind`), the validator built
// from the object's schema first.  Nested schema objects are reached as the
// interpreted engine reaches them.
py::object validate_compiled(Ctx& c, py::handle self, Validator kind, py::handle data);

// Adds the missing keys that a nested SchemaMissingKeyError reports to the
// list `missed`.
void gather_missing(const State& st, py::handle err, py::handle missed);

// Appends the entries of a mapping's `missed` list to the names and paths
// of its SchemaMissingKeyError: each entry is shortened by its last
// element, the key.  The list is the object's and callers can reach it, so
// its entries are checked before they are read.
void report_missed(const State& st, py::handle missed, py::handle names, py::handle paths);
void add_absent_keys(py::handle required, py::handle coverage, py::handle own_path, py::handle names,
                     py::handle paths);
// The key path is made only when the error is raised: most mappings have
// no unsupported key.
void refuse_unsupported_keys(const State& st, py::handle valid, py::handle data, bool data_exact, PathRef& path,
                             py::handle locations);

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

// The defaults that plain data gains at the outermost validation, as a plan
// over the data's own dicts instead of a filled copy: the validation reads
// each dict's items followed by the keys the plan adds to it.
class FillPlans;
struct FillPlan {
    // Keys this dict gains, in the order they were placed, with their
    // values: a default itself, or a dict made for a path absent from the
    // data (already filled).
    SmallVec<std::pair<py::object, py::object>, 2> added;
    // The data's child dicts that gain keys further down, by their key.
    SmallVec<std::pair<py::object, FillPlan*>, 4> children;
    py::object child_index;  // dict: key -> index in children, once they are many

    FillPlan() = default;
    FillPlan(const FillPlan&) = delete;
    FillPlan& operator=(const FillPlan&) = delete;

    FillPlan* child_for(py::handle key, FillPlans& plans);
    void index_child(size_t i);
    const FillPlan* child(py::handle key) const;
    Py_ssize_t added_at(py::handle key) const;
    void add(py::handle key, py::object value);
    // The dict `source` with this plan's additions, in a new dict (and new
    // dicts down to every addition), as the filled copy would hold it.
    py::object filled(py::handle source) const;
};

// The nodes of one plan, made in blocks and freed together.
class FillPlans {
public:
    FillPlans() : root_(make()) {}
    FillPlan* make() {
        if (used_ == kBlock) {
            blocks_.push_back(std::make_unique<FillPlan[]>(kBlock));
            used_ = 0;
        }
        return &blocks_.back()[used_++];
    }
    FillPlan& root() { return *root_; }

private:
    static constexpr size_t kBlock = 64;
    std::vector<std::unique_ptr<FillPlan[]>> blocks_;
    size_t used_ = kBlock;
    FillPlan* root_;
};

// The defaults of a schema by the place in its mappings they go to, for
// data in which placing them is a matter of each dict alone: every mapping
// the validation walks adds the keys it lacks as it reads its items.  Built
// from the schema's defaults alone; what the data must be like for it to
// apply is confirmed by `confirm`.
struct DefaultsAt {
    // A text key of the schema: a default placed under it, or the defaults
    // further down (`below`).
    struct Static {
        py::object key;
        py::object value;
        DefaultsAt* below = nullptr;
    };
    std::vector<Static> statics;  // in the order the defaults come
    py::object any_key;           // the wildcard key, when the defaults go under one
    DefaultsAt* any = nullptr;
    bool deeper = false;  // some child of the data's dicts here gains keys
    // A dict made here holds something: a default is reached by text keys
    // alone (a wildcard adds nothing where the data has no keys).
    bool makes = false;
    // The key `s` is added where the data lacks it.
    static bool placed(const Static& s) { return !s.below || s.below->makes; }

    // What a dict here holding `key` passes to that key's value: null when
    // nothing goes below it.
    const DefaultsAt* child(py::handle key) const;
    // The same for a key of any kind, compared with the text keys by its own
    // equality where it is not a text (a key a validator has put there).
    const DefaultsAt* child_of(py::handle key) const {
        if (PyUnicode_CheckExact(key.ptr()) || statics.empty()) return child(key);
        return compared(key);
    }
    const DefaultsAt* compared(py::handle key) const;
    // A new dict of the defaults here, for a key the data lacks.
    py::object made() const;
    // `source` (a dict) with the defaults here, in a new dict (and new dicts
    // down to every addition).
    py::object filled(py::handle source) const;

    // While confirming: the size of the first dict met under the wildcard's
    // parent (-1 before one is met), and that dict.
    Py_ssize_t seen = -1;
    py::object reference;
    // Data keys already read here and found to lead where their text says,
    // with where that is: the dicts of one wildcard mostly share their key
    // objects, and a key is then read once.
    static constexpr size_t kCleared = 16;
    SmallVec<std::pair<py::object, DefaultsAt*>, kCleared> cleared;
};

class DefaultsTree {
public:
    DefaultsTree() : root_(make()) {}
    DefaultsAt* make() {
        nodes_.push_back(std::make_unique<DefaultsAt>());
        return nodes_.back().get();
    }
    DefaultsAt& root() { return *root_; }

private:
    std::vector<std::unique_ptr<DefaultsAt>> nodes_;
    DefaultsAt* root_;
};

// The data as the outermost validation of an object that keeps the module's
// own default and fallback preparation takes it: the prepared data, or the
// data itself with a plan of its defaults, or with the defaults each of its
// dicts takes in the walk.
struct Prepared {
    py::object data;
    std::unique_ptr<FillPlans> plan;
    std::unique_ptr<DefaultsTree> tree;
};
Prepared prepare_top(State& st, View& v, py::handle data);

// The compiled engine on data with planned defaults (`kind`: schema).
py::object validate_compiled_planned(Ctx& c, py::handle self, py::handle data, const FillPlan& plan);
// The compiled engine placing the defaults of `tree` as it walks (`kind`:
// schema).
py::object validate_compiled_placing(Ctx& c, py::handle self, py::handle data, const DefaultsAt& tree);

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

// type(obj) is cls, exactly.
inline bool is_exactly(py::handle obj, py::handle cls) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == cls.ptr();
}

// The class named `name` in the module's namespace now (NameError if gone).
py::object module_global(const State& st, py::handle name);

// The name of a class, as its __name__ gives it.
py::object type_name(py::handle type);

}  // namespace vandra::shapecheck
