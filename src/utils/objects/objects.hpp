// vandra.utils.objects: the object finder, shared declarations.
//
// A search runs on the shared finder instance.  When neither the instance
// nor its class replaces the finder's own methods (and the module's `R` is
// still ours), a descent along a requirement path stays in C++: no `[child]`
// list, no `R(path[1:])` and no bound-method call per level, with the
// observable state (the instance's search attributes, operators' `parent`,
// key paths extended on the way up) kept exactly as the method calls would
// leave it.  Anything replaced is called through the instance or the module.
#pragma once

#include "core/core.hpp"
#include "core/iteration.hpp"
#include "core/mappings.hpp"

#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace vandra::objects {

struct State : ModuleState {
    PyObject* module = nullptr;  // borrowed: the state lives inside it
    Mappings maps;

    // The module's classes, as created at load.
    Held<> Find, R, Operator, Not, Contains, NotExists, GroupKeys;
    // The finder's own methods and the operators' comparisons, to know when
    // an instance or class still uses ours.
    Held<> fn_find, fn_match, fn_formalize_loopable, fn_reset_keys, fn_normalize_r,
        fn_unhashable_intersection, fn_unhashable_remove;
    Held<> fn_operator_eq, fn_not_eq, fn_contains_eq, fn_notexists_eq;

    // Imported at load.
    Held<> re_compile, copy_copy, copy_deepcopy, Iterable, TopologyObject, logger;

    HeldStr n_value = intern("value");
    HeldStr n_regex = intern("regex");
    HeldStr n_parent = intern("parent");
    HeldStr n_args = intern("args");
    HeldStr n_kwargs = intern("kwargs");
    HeldStr n_match = intern("match");
    HeldStr n_find = intern("find");
    HeldStr n__match = intern("_match");
    HeldStr n__formalize_loopable = intern("_formalize_loopable");
    HeldStr n__unhashable_intersection = intern("_unhashable_intersection");
    HeldStr n__unhashable_remove = intern("_unhashable_remove");
    HeldStr n_reset_keys = intern("reset_keys");
    HeldStr n__normalize_r = intern("_normalize_r");
    HeldStr n__populate_path = intern("_populate_path");
    HeldStr n__build_dict = intern("_build_dict");
    HeldStr n_group_keys = intern("group_keys");
    HeldStr n_initial_object = intern("initial_object");
    HeldStr n_initial_requirements = intern("initial_requirements");
    HeldStr n_initial_found_objects = intern("initial_found_objects");
    HeldStr n_found_objects = intern("found_objects");
    HeldStr n_to_find_dict = intern("to_find_dict");
    HeldStr n_R = intern("R");
    HeldStr n_GroupKeys = intern("GroupKeys");
    HeldStr n_BaseLogic = intern("BaseLogic");
    HeldStr n_items = intern("items");
    HeldStr n_values = intern("values");
    HeldStr n_keys = intern("keys");
    HeldStr n_get = intern("get");
    HeldStr n_remove = intern("remove");
    HeldStr n_append = intern("append");
    HeldStr n_extend = intern("extend");
    HeldStr n_intersection = intern("intersection");
    HeldStr n_insert = intern("insert");
    HeldStr n_split = intern("split");
    HeldStr n_groupindex = intern("groupindex");
    HeldStr n_warning = intern("warning");
    HeldStr n_hash = intern("__hash__");
    HeldStr n_eq = intern("__eq__");
    HeldStr n_dict = intern("__dict__");
    HeldStr text_callable_ = intern("callable_");
    HeldStr text_callable = intern("callable");
    HeldStr text_dunder = intern("__");
    HeldStr text_open = intern("(");
    HeldStr text_named_group = intern("(?P<");
    HeldStr text_uut = intern("{uut}");
    HeldStr text_empty = intern("");

    Held<> kw_filter;         // ("filter_",)
    Held<> kw_path_match;     // ("use__syntax", "filter_")
    Held<> kw_descend;        // ("filter_", "_first", "all_keys")
    Held<> kw_build_dict;     // ("from_", "keys", "index")
    Held<> kw_ret_num;        // ("ret_num",)
};

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

inline py::object new_list() { return steal(PyList_New(0)); }

inline void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) < 0) throw_error();
}

inline Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) throw_error();
    return n;
}

// a == b, whatever the comparison returns.
inline py::object equals(py::handle a, py::handle b) {
    return steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
}

// Whether a text (str or a subclass) starts with `prefix`.
bool starts_with(py::handle text, py::handle prefix);

// path.insert(0, key)
void insert_front(const State& st, py::handle path, py::handle key);

// obj[key] of a dict, through a subclass's own __getitem__ (and so its
// __missing__); a null object when the key is missing (no KeyError is made
// for an exact dict).
py::object item_or_null(py::handle mapping, py::handle key);

// `for item in iterable` until `body` returns false, each item owned across
// `body`; a list is read by position with its current length, as its own
// iterator does.
template <class F>
void for_each(py::handle iterable, F&& body) {
    py::object held = borrow(iterable);
    if (PyList_CheckExact(held.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
            if (!body(list_item(held, i))) return;
        }
        return;
    }
    if (PyTuple_CheckExact(held.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(held.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!body(tuple_item(held, i))) return;
        }
        return;
    }
    py::object it = steal(PyObject_GetIter(held.ptr()));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        py::object item = steal(next);
        if (!body(item)) return;
    }
    if (PyErr_Occurred()) throw_error();
}

// isinstance(obj, collections.abc.Iterable), built-in types answered here.
bool is_iterable(const State& st, py::handle obj);

// Whether the pending error (already thrown as error_already_set) is one of
// the kinds a requirement test takes as "not met".
bool is_lookup_failure(const py::error_already_set& e);

// ---------------------------------------------------------------------------
// Compiled patterns, kept for one search
// ---------------------------------------------------------------------------

class PatternCache {
public:
    struct Entry {
        py::object text;
        py::object pattern;  // null when compiling failed
        py::object match;    // pattern.match
        py::object error;    // the compile error
    };
    // The compiled text; compile errors are kept (and not raised) so that
    // each caller decides what a bad pattern means for it.
    const Entry& get(const State& st, py::handle text);

private:
    // The texts come from the requirements of one search, so they are few.
    std::deque<Entry> entries_;
};

// pattern.match(text) is true
bool pattern_matches(const PatternCache::Entry& e, py::handle text);

// ValueError "'{key}' is not a valid regex expression" from the compile error.
[[noreturn]] void raise_bad_pattern(const PatternCache::Entry& e);

// ---------------------------------------------------------------------------
// One search
// ---------------------------------------------------------------------------

struct Search {
    State& st;
    py::handle self;
    bool filter;
    py::handle filter_obj;  // as the caller gave it, passed on to replaced methods
    py::handle all_keys;
    bool own_descent = false;  // find and its helpers are the module's own, R is ours
    bool own_match = false;    // _match and _formalize_loopable are ours
    bool own_operators = false;  // the operators compare with our __eq__
    PatternCache patterns;

    Search(State& st, py::handle self, py::handle filter_obj, py::handle all_keys);
};

// Operator comparisons (the __eq__ of each operator class).
py::object operator_eq(const State& st, py::handle self, py::handle other);
py::object not_eq_(const State& st, py::handle self, py::handle other);
py::object contains_eq(const State& st, py::handle self, py::handle other);
py::object notexists_eq(const State& st, py::handle self, py::handle other);

// a == b as the interpreter evaluates it, the comparison of our own
// operators answered without the method call.
py::object compare(Search& s, py::handle a, py::handle b);

bool is_operator(const State& st, py::handle obj);
bool is_notexists(const State& st, py::handle obj);

// ---------------------------------------------------------------------------
// Keyword requirements
// ---------------------------------------------------------------------------

// What one keyword requirement mapping asks, regrouped once per search.
struct Plan {
    enum class Kind { nested, logic, callable, value };
    struct Entry {
        py::object key;
        py::object value;          // the expected value, or the nested dict
        Kind kind = Kind::value;
        std::unique_ptr<Plan> sub;  // nested: the plan of `value`
        bool callable_key = false;  // key == "callable_"
        bool key_operator = false, key_notexists = false, key_pattern = false;
        bool value_operator = false, value_notexists = false, value_pattern = false;
    };
    std::vector<Entry> entries;
    bool use_syntax = true;
};

// The plan of `wanted` as `_match` regroups it.
std::unique_ptr<Plan> make_plan(Search& s, py::handle wanted, bool use_syntax);
// The plan of the one-entry mapping {key: expected}, keys taken as they are.
std::unique_ptr<Plan> make_single_plan(Search& s, py::handle key, py::handle expected);

// _match(obj, wanted) for a plan.
py::object match_plan(Search& s, py::handle obj, const Plan& plan);

// self._match(obj, wanted, use__syntax, filter_=...) through the instance.
py::object match_through_self(Search& s, py::handle obj, py::handle wanted, bool use_syntax);

// _formalize_loopable(obj) of our own.
py::object formalize_loopable(const State& st, py::handle obj);

// Method bodies.
py::object find_match(Args& a);
py::object find_formalize_loopable(Args& a);

// ---------------------------------------------------------------------------
// The driver and its helpers
// ---------------------------------------------------------------------------

py::object find_find(Args& a);
py::object find_reset_keys(Args& a);
py::object find_normalize_r(Args& a);
py::object find_unhashable_intersection(Args& a);
py::object find_unhashable_remove(Args& a);

py::object unhashable_remove(py::handle unhashables);
py::object unhashable_intersection(Search& s, py::handle lists);

// Key paths and tables.
py::object find_populate_path(Args& a);
py::object find_build_dict(Args& a);
py::object group_keys(Args& a);

// Operators and requirements.
py::object r_init(Args& a);
py::object operator_init(Args& a);
py::object operator_hash(Args& a);
py::object operator_match(Args& a);
py::object operator_eq_method(Args& a);
py::object operator_deepcopy(Args& a);
py::object not_eq_method(Args& a);
py::object not_repr(Args& a);
py::object contains_eq_method(Args& a);
py::object notexists_eq_method(Args& a);
py::object notexists_repr(Args& a);

}  // namespace vandra::objects
