// vandra.utils.objects: finds objects inside nested structures by
// requirement paths, regular expressions and operators, and groups the
// results into tables.  The module's classes and their methods; the logic
// lives in the other sources of this folder.
#include "utils/objects/objects.hpp"

namespace vandra::objects {
namespace {

// Help text only: the defaults that apply come from the signature string given with `_match` in
// exec_objects, so a change to a parameter has to be made in both places.
constexpr const char* kMatchDoc =
    R"doc(Loops through the wanted keys and checks that each of them is satisfied
by the object.

Args:
    obj (`object`): the object (dict or object with attributes) to test
    wanted (`dict`): key -> expected value; a key holding "__" looks one
        level further down
    use__syntax (`bool`): whether "__" in a key means a nested requirement
    filter_ (`bool`): True gives a truth value, False the matched value
        with its key path

Examples:
    # obj.status = 'active', obj.speed = 1000
    self._match(obj, {'status': 'active'})
    self._match(obj, {'status': 'active', 'speed': 1000})
    self._match(obj, {'speed': Or(100, 1000)})
    self._match(obj, {'status': Or('active', 'up'), 'speed': 1000})
)doc";

// The signature registered for `find` also has `_first`, which this text leaves out. Defaults such
// as filter_=True and index=None are stated only in that signature.
constexpr const char* kFindDoc =
    R"doc(Finds the objects of an iterable that meet every requirement.

Args:
    from_ (`iterable`): the objects to search (a single dict or non-iterable
        object is searched as one item)
    *requirements (`R`): requirements in keyword style, R(key=value), or in
        path style, R(['key', 'subkey', expected_value])
    type_ (`type` or `list`): only objects of these types are examined
    filter_ (`bool`): True returns the matching objects, False the matched
        values together with their key paths
    index (`int`): with filter_=False and one object, returns the container
        found at that depth of each key path instead of the value
    all_keys (`bool`): with several requirements, returns all regrouped
        results in one list
    **kwargs: one keyword-style requirement, when no R is given

Returns:
    `list`

Examples:
    >>> find(from_ = [1, 2, 1.2, "bla"], type_ = int)
    [1, 2]
    >>> find([1,2,1.2, "bla", {"bla": "blabla"}], R(bla = "blabla"), type_ = [dict])
    [{'bla': 'blabla'}]
)doc";

constexpr const char* kOperatorDoc =
    R"doc( basic find operator

    Takes a requirement value and uses to match laterly.

    Args:
        value (`regex or str or any object`): the expected value, a regular
            expression when it is a text starting with "("

    Examples:
        # obj.data = {'100': {'status': 'active', 'vl_mode': 'CE',
        #                     'members': [1,2,3,4], 'vlan_type': 'enet',
        #                     'name': 'VLAN0100'}}
        find(obj, R(['data',Operator('(.*)')]))
        find(obj, R(['data',Operator('(.*)'), 'members', Operator([1,2,3,4])]))
)doc";

// With the data shown, the key '100' differs from '200' and the status 'active' differs from
// 'deactive', so both example requirements are meant to hold.
constexpr const char* kNotDoc =
    R"doc( Not operator

    Examples:
        # obj.data = {'100': {'status': 'active', 'vl_mode': 'CE',
        #                     'members': [1,2,3,4], 'vlan_type': 'enet',
        #                     'name': 'VLAN0100'}}
        find(obj, R(['data',Not('200')]))
        find(obj, R(['data',Operator('(.*)'), 'status', Not('deactive')]))
)doc";

constexpr const char* kContainsDoc =
    R"doc( Contains operator

    Examples:
        # obj.data = {'100': {'status': 'active', 'vl_mode': 'CE',
        #                     'members': [1,2,3,4], 'vlan_type': 'enet',
        #                     'name': 'VLAN0100'}}
        find(obj, R(['data',Operator('(.*)'), 'members', Contains(1)]))
        find(obj, R(['data',Operator('(.*)'), 'name', Contains('100')]))
)doc";

constexpr const char* kNotExistsDoc =
    R"doc( Key does not exists in dictionary and object

    Examples:
        # obj.data = {'100': {'status': 'active', 'vl_mode': 'CE',
        #                     'members': [1,2,3,4], 'vlan_type': 'enet',
        #                     'name': 'VLAN0100'}}
        find(obj, R(['data',Operator('(.*)'), 'members', Contains(1)]))
        find(obj, R(['data',Operator('(.*)'), 'name', Contains('100')]))
)doc";

// The `doc` delimiter is needed here: the text holds a closing parenthesis followed by a double
// quote, after "(?P<name>...", which would end a raw string without a delimiter.
constexpr const char* kGroupKeysDoc =
    R"doc(Turns find results into table rows.

    group_keys takes the (value, key path) pairs that find returns with
    filter_=False and the requirement paths they were found with, and gives
    one row per pair: a dict from the name of every named group that starts
    a regular expression of the path ("(?P<name>...)", as a text or as an
    operator's value) to the key or value found at that position.
)doc";

// Looks the method up on the class rather than on an instance, so the result is not tied to one
// object and can serve as a reference for what the class offered at load.
py::object method_of(py::handle cls, const char* name) { return get_attr(cls, py::str(name)); }

// Runs once per module load, and its order matters. The state comes first because everything else
// is stored in it, Operator is built before the classes derived from it, methods are recorded once
// their classes exist, and the shared finder is created last.
void exec_objects(Module& m) {
    State& st = m.make_state<State>();
    // Kept without a reference count: the state lives inside the module, so an owning reference
    // would make the module keep itself alive.
    st.module = m.obj().ptr();
    // These tuples repeat parameter names from the signature strings below: `filter_` and
    // `use__syntax` belong to `_match`, the kw_descend names to `find`, the kw_build_dict names to
    // `_build_dict` and `ret_num` to `group_keys`. Renaming a parameter there means renaming it
    // here too.
    st.kw_filter = py::make_tuple(intern("filter_"));
    st.kw_path_match = py::make_tuple(intern("use__syntax"), intern("filter_"));
    st.kw_descend = py::make_tuple(intern("filter_"), intern("_first"), intern("all_keys"));
    st.kw_build_dict = py::make_tuple(intern("from_"), intern("keys"), intern("index"));
    st.kw_ret_num = py::make_tuple(intern("ret_num"));

    // Both modules are held in locals because they are also published as attributes further down,
    // while the state keeps only the functions taken from them.
    py::object re = import("re");
    py::object copy = import("copy");
    st.re_compile = get_attr(re, py::str("compile"));
    st.copy_copy = get_attr(copy, py::str("copy"));
    st.copy_deepcopy = get_attr(copy, py::str("deepcopy"));
    st.TopologyObject = import_from("vandra.topology.bases", "TopologyObject");
    // Unlike TopologyObject and Iterable, this class gets no field in the state, which has only
    // the name `n_BaseLogic`; the class itself is reachable as a module attribute.
    py::object base_logic = import_from("vandra.datastructures.logic", "BaseLogic");
    st.Iterable = import_from("collections.abc", "Iterable");
    st.logger = m.logger();

    // Rebinding one of these attributes from Python changes the module's namespace only; objects
    // also held in the state, such as TopologyObject and Iterable, stay as they were at load.
    m.attr("re", re).attr("copy", copy);
    m.attr("TopologyObject", st.TopologyObject);
    m.attr("BaseLogic", base_logic);
    m.attr("Iterable", st.Iterable);
    m.attr("logging", import("logging"));
    m.attr("logger", st.logger);

    // Find has no bases and no `__init__`, so it is created without arguments. In the `find`
    // signature everything after `*requirements` is keyword-only: find(objs, R(a=1), int) would
    // pass int as a second requirement, not as `type_`.
    st.Find = ClassBuilder(m, "Find", py::tuple(), nullptr)
                  .method("_formalize_loopable", "self, obj", nullptr, find_formalize_loopable)
                  .method("_match", "self, obj, wanted, use__syntax=True, filter_=True", kMatchDoc, find_match)
                  .method("_unhashable_intersection", "self, unhashables_lists", nullptr,
                          find_unhashable_intersection)
                  .method("_unhashable_remove", "self, unhashables", nullptr, find_unhashable_remove)
                  .method("reset_keys", "self", nullptr, find_reset_keys)
                  .method("find", "self, from_, *requirements, type_=None, filter_=True, index=None, _first=True, all_keys=False, **kwargs",
                          kFindDoc, find_find)
                  .method("_populate_path", "self, path, keys, device=None, _cur_path=None, _first=True", nullptr,
                          find_populate_path)
                  .method("_normalize_r", "self, requirements", nullptr, find_normalize_r)
                  .method("_build_dict", "self, from_, keys, index", nullptr, find_build_dict)
                  .build();
    m.attr("Find", st.Find);

    // The open signature admits both requirement styles: R(['data', 'x']) arrives as one
    // positional list, R(status='active') as a keyword.
    st.R = ClassBuilder(m, "R", py::tuple(), nullptr)
               .method("__init__", "self, *args, **kwargs", "Requirements class", r_init)
               .build();
    m.attr("R", st.R);

    // `__eq__` is registered together with `__hash__` because a Python class that defines only the
    // former becomes unhashable, and operators could then not be used as dict keys or set members.
    st.Operator = ClassBuilder(m, "Operator", py::tuple(), kOperatorDoc)
                      .method("__init__", "self, value=None", "Operator class", operator_init)
                      .method("__hash__", "self", nullptr, operator_hash)
                      .method("match", "self, other", nullptr, operator_match)
                      .method("__eq__", "self, other", "dunder function to match regex or object comparison",
                              operator_eq_method)
                      .method("__deepcopy__", "self, memo", nullptr, operator_deepcopy)
                      .build();
    m.attr("Operator", st.Operator);

    // `__init__`, `match` and `__deepcopy__` are inherited from Operator, so Not('200') is set up
    // by operator_init. The hash is listed again because a class with its own `__eq__` does not
    // inherit its base's `__hash__`; the other derived operators repeat it for the same reason.
    st.Not = ClassBuilder(m, "Not", py::make_tuple(st.Operator), kNotDoc)
                 .method("__hash__", "self", nullptr, operator_hash)
                 .method("__eq__", "self, other", "dunder function to check whether no value or they dont match ",
                         not_eq_method)
                 .method("__repr__", "self", nullptr, not_repr)
                 .build();
    m.attr("Not", st.Not);

    st.Contains = ClassBuilder(m, "Contains", py::make_tuple(st.Operator), kContainsDoc)
                      .method("__hash__", "self", nullptr, operator_hash)
                      .method("__eq__", "self, other", nullptr, contains_eq_method)
                      .build();
    m.attr("Contains", st.Contains);

    // Through the inherited `__init__`, whose `value` defaults to None, NotExists() can be written
    // without an argument.
    st.NotExists = ClassBuilder(m, "NotExists", py::make_tuple(st.Operator), kNotExistsDoc)
                       .method("__hash__", "self", nullptr, operator_hash)
                       .method("__eq__", "self, other", nullptr, notexists_eq_method)
                       .method("__repr__", "self", nullptr, notexists_repr)
                       .build();
    m.attr("NotExists", st.NotExists);

    // Registered as a classmethod, so GroupKeys.group_keys(source, reqs) works without an
    // instance.
    st.GroupKeys = ClassBuilder(m, "GroupKeys", py::tuple(), kGroupKeysDoc)
                       .classmethod("group_keys", "cls, source, reqs, ret_num=None, all_keys=False", nullptr, group_keys)
                       .build();
    m.attr("GroupKeys", st.GroupKeys);

    // Recorded straight after the classes are built, before later Python code can replace a
    // method. A replaced method then differs from its entry here, which is how a search can tell
    // whether the C++ shortcut still applies. `_populate_path` and `_build_dict` have no such
    // entry.
    st.fn_find = method_of(st.Find, "find");
    st.fn_match = method_of(st.Find, "_match");
    st.fn_formalize_loopable = method_of(st.Find, "_formalize_loopable");
    st.fn_reset_keys = method_of(st.Find, "reset_keys");
    st.fn_normalize_r = method_of(st.Find, "_normalize_r");
    st.fn_unhashable_intersection = method_of(st.Find, "_unhashable_intersection");
    st.fn_unhashable_remove = method_of(st.Find, "_unhashable_remove");
    // Each operator class registers its own `__eq__`, so these four lookups give four different
    // functions. If a derived class dropped its own, the lookup would silently return Operator's.
    st.fn_operator_eq = method_of(st.Operator, "__eq__");
    st.fn_not_eq = method_of(st.Not, "__eq__");
    st.fn_contains_eq = method_of(st.Contains, "__eq__");
    st.fn_notexists_eq = method_of(st.NotExists, "__eq__");

    // The module-level `find` is taken from an instance, so callers pass no `self`, and the bound
    // method keeps that instance alive after this local goes. All calls through it share the
    // instance's search attributes, whereas a separate Find() has its own.
    py::object finder = call(st.Find);
    m.attr("find", get_attr(finder, st.n_find));
}

}  // namespace
}  // namespace vandra::objects

// Stands outside the namespaces, hence the qualified name; exec_objects sits in an unnamed
// namespace and can be named this way only within this source.
VANDRA_MODULE(objects, vandra::objects::exec_objects)
