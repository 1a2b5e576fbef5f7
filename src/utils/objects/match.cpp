// Keyword requirement matching: Find._match and Find._formalize_loopable.
//
// The requirements of a mapping are regrouped once into a plan (split "__"
// keys, the kind of every expected value), so that testing many objects
// against one requirement does not split and classify its keys again.
#include "utils/objects/objects.hpp"

namespace vandra::objects {
namespace {

using namespace pybind11::literals;

State& state(Args& a) { return a.state<State>(); }

// key.split("__", 1) giving exactly two parts.
bool split_key(const State& st, py::handle key, py::object& name, py::object& rest) {
    // Fast path for plain strings: "a__b__c" is cut at index 1 into "a" and "b__c". The remainder
    // keeps its own separator, which is split when the sub-plan is made from it.
    if (PyUnicode_CheckExact(key.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(key.ptr());
        Py_ssize_t at = PyUnicode_Find(key.ptr(), st.text_dunder.ptr(), 0, n, 1);
        // PyUnicode_Find gives -2 when an error is set and -1 when nothing was found, so the two
        // must be told apart before a missing separator is reported as false.
        if (at == -2) throw_error();
        if (at < 0) return false;
        name = steal(PyUnicode_Substring(key.ptr(), 0, at));
        rest = steal(PyUnicode_Substring(key.ptr(), at + 2, n));
        return true;
    }
    // Anything else splits as its own split() does; any failure means the
    // key is taken whole.
    PyObject* parts = PyObject_CallMethod(key.ptr(), "split", "Oi", st.text_dunder.ptr(), 1);
    if (!parts) {
        // Only errors derived from Exception mean "not splittable". KeyboardInterrupt and the like
        // go on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        PyErr_Clear();
        return false;
    }
    py::object owned = steal(parts);
    try {
        auto [a, b] = unpack_pair(owned);
        name = std::move(a);
        rest = std::move(b);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    return true;
}

// Index of the entry whose key equals `key`, as a dict finds it; -1 if none.
Py_ssize_t entry_index(const Plan& plan, py::handle key) {
    for (size_t i = 0; i < plan.entries.size(); ++i) {
        // The same object counts as equal without its __eq__ being called. Otherwise the
        // comparison may run Python code, which can fail and gives -1.
        int r = PyObject_RichCompareBool(plan.entries[i].key.ptr(), key.ptr(), Py_EQ);
        if (r < 0) throw_error();
        if (r) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Settles once what the value and key of an entry are, so that the tests only read flags. The
// order matters: a BaseLogic instance that is also callable is treated as logic. Call it only when
// the entry's value is final.
void classify(Search& s, Plan::Entry& e, py::handle base_logic) {
    const State& st = s.st;
    if (e.kind == Plan::Kind::nested) return;
    if (is_instance(e.value, base_logic)) {
        e.kind = Plan::Kind::logic;
    } else if (PyCallable_Check(e.value.ptr())) {
        e.kind = Plan::Kind::callable;
        // An entry with this key has its callable run on the whole object, not on a value looked
        // up in it.
        e.callable_key = PyUnicode_CheckExact(e.key.ptr())
                             ? PyUnicode_Compare(e.key.ptr(), st.text_callable_.ptr()) == 0
                             : truth(compare(s, e.key, st.text_callable_));
    } else {
        e.kind = Plan::Kind::value;
    }
    e.key_operator = is_operator(st, e.key);
    e.key_notexists = e.key_operator && is_notexists(st, e.key);
    if (!e.key_operator) {
        // A key of another type is judged by its text, while an expected value (below) counts as a
        // pattern only if it is a string itself.
        py::object text = PyUnicode_Check(e.key.ptr()) ? borrow(e.key) : text_of(e.key);
        e.key_pattern = starts_with(text, st.text_open);
    }
    e.value_operator = is_operator(st, e.value);
    e.value_notexists = e.value_operator && is_notexists(st, e.value);
    e.value_pattern = PyUnicode_Check(e.value.ptr()) && starts_with(e.value, st.text_open);
}

// Keeps one entry per distinct key. With {"a__b": 1, "a": 2} the nested entry "a" made first is
// replaced by the whole requirement 2 and keeps position 0, so the requirement on "b" is gone.
void add_entry(Plan& plan, py::object key, py::object value, bool nested) {
    Py_ssize_t at = entry_index(plan, key);
    if (at >= 0) {
        // A key given again keeps its place and takes the new requirement.
        Plan::Entry& e = plan.entries[static_cast<size_t>(at)];
        e.value = std::move(value);
        // The kind `value` is provisional here: classify() may turn it into logic or callable once
        // all keys are in.
        e.kind = nested ? Plan::Kind::nested : Plan::Kind::value;
        return;
    }
    Plan::Entry e;
    e.key = std::move(key);
    e.value = std::move(value);
    e.kind = nested ? Plan::Kind::nested : Plan::Kind::value;
    plan.entries.push_back(std::move(e));
}

// Collects split keys under their common first part: {"a__b": 1, "a__c": 2} becomes one nested
// entry "a" holding {"b": 1, "c": 2}. With {"a": 2, "a__b": 1} the name "a" is already taken
// whole, so "a__b" stays a literal key.
void regroup(Search& s, Plan& plan, py::handle key, py::handle value) {
    if (plan.use_syntax) {
        py::object name, rest;
        if (split_key(s.st, key, name, rest)) {
            Py_ssize_t at = entry_index(plan, name);
            if (at < 0) {
                // This dict belongs to the plan. Nested entries get their value only from here, so
                // adding further keys to it does not change the caller's mapping.
                py::object nested = steal(PyDict_New());
                if (PyDict_SetItem(nested.ptr(), rest.ptr(), value.ptr()) < 0) throw_error();
                add_entry(plan, std::move(name), std::move(nested), true);
                return;
            }
            Plan::Entry& e = plan.entries[static_cast<size_t>(at)];
            if (e.kind == Plan::Kind::nested) {
                if (PyDict_SetItem(e.value.ptr(), rest.ptr(), value.ptr()) < 0) throw_error();
                return;
            }
            // The name was given whole before: this key is taken whole too.
        }
    }
    add_entry(plan, borrow(key), borrow(value), false);
}

// ---------------------------------------------------------------------------
// Testing one object
// ---------------------------------------------------------------------------

// The working values of one test.
struct Level {
    py::object rets;  // result pairs of the tests that scan entries
    py::object ret;   // the last result stored
    // Borrowed from the plan's entry, so the plan must outlive the level.
    py::handle ret_key;
    py::object failed;  // what the call returns when a test fails
};

void add_ret_pair(Search& s, Level& lv, py::handle value, py::handle key) {
    // A filtering call needs only a yes or no, so no pairs are built for it.
    if (s.filter) return;
    if (!lv.rets) lv.rets = new_list();
    // Each pair gets a list of its own, because outer levels later insert their keys into that
    // list. PyList_SET_ITEM takes over a reference, hence the released new one.
    py::object path = steal(PyList_New(1));
    PyList_SET_ITEM(path.ptr(), 0, borrow(key).release().ptr());
    append(lv.rets, py::make_tuple(value, path));
}

// Without a key the path starts empty and put_ret() adds the key later. Attribute tests pass the
// key here, since put_ret() adds one only for mappings.
py::object leaf_pair(py::handle value, py::handle key) {
    py::object path = key ? steal(PyList_New(1)) : new_list();
    if (key) PyList_SET_ITEM(path.ptr(), 0, borrow(key).release().ptr());
    return py::make_tuple(value, path);
}

py::object sub_match(Search& s, py::handle obj, const Plan::Entry& e, bool use_syntax) {
    // The direct way reuses the sub-plan already made. The other way calls _match on the Python
    // object with the raw nested mapping, whose keys are then regrouped again by that call.
    if (s.own_match) {
        RecursionGuard guard(" while matching nested requirements");
        return match_plan(s, obj, *e.sub);
    }
    return match_through_self(s, obj, e.value, use_syntax);
}

// Each item to try for a nested requirement on something not a mapping.
template <class F>
void for_each_loopable(Search& s, py::handle obj, F&& body) {
    const State& st = s.st;
    if (!s.own_match) {
        py::object loopable = call_method(s.self, st.n__formalize_loopable, obj);
        for_each(loopable, body);
        return;
    }
    if (PyDict_CheckExact(obj.ptr())) {
        // This iteration has no early stop: once the body returns false, the flag makes the
        // remaining entries pass by untested.
        bool go = true;
        for_each_item(st.maps, obj, [&](py::handle, py::handle v) {
            if (go) go = body(v);
        });
        return;
    }
    for_each(formalize_loopable(st, obj), body);
}

// Looks up the first part of a split key and tests what stands there. For {"a__b": 1} on {"a":
// [{"b": 0}, {"b": 1}]} the first item fails and the second gives (1, ["b"]), which this level's
// put_ret() turns into (1, ["a", "b"]). The position in the list is not part of the path.
bool nested_case(Search& s, py::handle obj, bool mapping, const Plan::Entry& e, bool use_syntax, Level& lv) {
    py::object new_var;
    if (mapping) {
        new_var = item_or_null(obj, e.key);
        if (!new_var) return false;
    } else {
        PyObject* found = PyObject_GetAttr(obj.ptr(), e.key.ptr());
        if (!found) {
            // An attribute that cannot be read fails the requirement instead of ending the whole
            // search.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
            PyErr_Clear();
            return false;
        }
        new_var = steal(found);
    }
    py::object ret;
    try {
        if (PyDict_Check(new_var.ptr())) {
            ret = sub_match(s, new_var, e, use_syntax);
        } else {
            // Stays false for an empty iterable, so a nested requirement on an empty list fails.
            // The search ends at the first item that matches.
            bool matched = false;
            for_each_loopable(s, new_var, [&](py::handle item) {
                ret = sub_match(s, item, e, use_syntax);
                matched = truth(ret);
                return !matched;
            });
            if (!matched) return false;
        }
    } catch (py::error_already_set& err) {
        if (!err.matches(PyExc_TypeError)) throw;
        // A string, a non-iterable or a topology object is tested itself.
        ret = sub_match(s, new_var, e, use_syntax);
    }
    // False, None and an empty list all count as no match.
    if (!truth(ret)) return false;
    lv.ret = std::move(ret);
    lv.ret_key = e.key;
    return true;
}

[[gnu::noinline]] bool logic_case(py::handle obj, bool mapping, const Plan::Entry& e) {
    try {
        py::object arg = mapping ? item_or_null(obj, e.key) : getattr_opt(obj, e.key);
        if (!arg) return false;
        // The outcome only decides whether the object passes. No pair is recorded for a logic
        // entry.
        return truth(call(e.value, arg));
    } catch (py::error_already_set& err) {
        if (is_lookup_failure(err)) return false;
        throw;
    }
}

[[gnu::noinline]] bool callable_case(Search& s, py::handle obj, bool mapping, const Plan::Entry& e, Level& lv) {
    try {
        // The callable sees the whole object here, and nothing is recorded on success.
        if (e.callable_key) return truth(call(e.value, obj));
        py::object arg = mapping ? item_or_null(obj, e.key) : get_attr(obj, e.key);
        if (!arg) return false;
        if (!truth(call(e.value, arg))) return false;
        // On a mapping the entry is reported, and the other requirements
        // are still tested.
        if (mapping) add_ret_pair(s, lv, arg, e.key);
        return true;
    } catch (py::error_already_set& err) {
        // A predicate that raises an ordinary exception, for example on a value of an unexpected
        // type, counts as not satisfied.
        if (err.matches(PyExc_Exception)) return false;
        throw;
    }
}

// `k != key` is false: the entry stands under `key`.
bool same_key(py::handle k, py::handle key) {
    if (k.ptr() == key.ptr()) return true;
    if (PyUnicode_CheckExact(k.ptr()) && PyUnicode_CheckExact(key.ptr())) {
        return PyUnicode_Compare(k.ptr(), key.ptr()) == 0;
    }
    return !truth(steal(PyObject_RichCompare(k.ptr(), key.ptr(), Py_NE)));
}

bool regex_truthy(const State& st, py::handle op) { return truth(get_attr(op, st.n_regex)); }

// The first fitting case decides how an entry is tested. Operator and pattern keys may fit many
// entries and collect pairs in lv.rets; the other cases name one key and store a single pair in
// lv.ret, replacing an earlier one.
[[gnu::noinline]] bool value_case(Search& s, py::handle obj, bool mapping, const Plan::Entry& e, Level& lv) {
    const State& st = s.st;
    py::handle key = e.key, expected = e.value;
    if (!mapping) {
        py::object attr = getattr_opt(obj, key);
        if (!attr) return false;
        // The parent is written into the operator object itself, which later tests share, so it
        // has to be set again before each comparison that depends on it.
        if (e.value_notexists) set_attr(expected, st.n_parent, attr);
        bool pass;
        if (e.value_operator && regex_truthy(st, expected)) {
            pass = truth(compare(s, expected, text_of(attr)));
        } else if (e.value_pattern) {
            const auto& p = s.patterns.get(st, expected);
            if (!p.pattern) raise_bad_pattern(p);
            pass = pattern_matches(p, text_of(attr));
        } else {
            pass = truth(compare(s, expected, attr));
        }
        if (!pass) {
            // An attribute that exists but does not fit gives an empty list when pairs are wanted.
            // A missing attribute leaves `failed` unset and gives False.
            lv.failed = s.filter ? py::object(py::bool_(false)) : new_list();
            return false;
        }
        if (!s.filter) lv.ret = leaf_pair(attr, key);
        lv.ret_key = key;
        return true;
    }

    if (e.key_operator) {
        // A key operator is given the whole mapping as its parent, before the scan starts
        // comparing keys.
        set_attr(key, st.n_parent, obj);
        bool any = false;
        int expected_regex = -1;  // read when the first entry needs it
        for_each_item(st.maps, obj, [&](py::handle k, py::handle v) {
            // -1 stands for "not read yet", so on an empty mapping the operator's attribute is not
            // read at all.
            if (expected_regex < 0) expected_regex = e.value_operator && regex_truthy(st, expected);
            bool pass;
            if (expected_regex) {
                py::object text = text_of(k);
                pass = truth(compare(s, key, text)) && truth(compare(s, expected, text));
            } else if (e.value_pattern) {
                const auto& p = s.patterns.get(st, expected);
                if (!p.pattern) raise_bad_pattern(p);
                py::object text = text_of(k);
                pass = truth(compare(s, key, text)) && (e.key_notexists || pattern_matches(p, text));
            } else {
                pass = truth(compare(s, key, k)) && truth(compare(s, v, expected));
            }
            // The scan goes on after a hit, so that each fitting entry is reported, not just the
            // first.
            if (pass) {
                any = true;
                add_ret_pair(s, lv, v, k);
            }
        });
        return any;
    }

    if (e.key_pattern) {
        // This reference stays in use while the scan may ask the cache for the expected pattern
        // too, so the cache must not move its entries when it grows.
        const auto& kp = s.patterns.get(st, key);
        if (!kp.pattern) raise_bad_pattern(kp);
        bool any = false;
        for_each_item(st.maps, obj, [&](py::handle k, py::handle v) {
            bool pass;
            if (e.value_pattern) {
                const auto& vp = s.patterns.get(st, expected);
                if (!vp.pattern) raise_bad_pattern(vp);
                pass = pattern_matches(kp, text_of(k)) && pattern_matches(vp, text_of(v));
            } else {
                // Leaves only this entry: the lambda runs once per entry, and the scan continues
                // with the next.
                if (!pattern_matches(kp, text_of(k))) return;
                // Each entry has its own value as the parent, so this is set inside the scan,
                // after the key has fitted.
                if (e.value_notexists) set_attr(expected, st.n_parent, v);
                pass = truth(compare(s, expected, v));
            }
            if (pass) {
                any = true;
                add_ret_pair(s, lv, v, k);
            }
        });
        return any;
    }

    const bool operator_regex = e.value_operator && regex_truthy(st, expected);
    // Regex operators and patterns work on the text of the value, so an expected pattern can fit
    // the number 12 through "12".
    if (operator_regex || e.value_pattern) {
        const PatternCache::Entry* p = nullptr;
        if (!operator_regex) {
            p = &s.patterns.get(st, expected);
            if (!p->pattern) raise_bad_pattern(*p);
        }
        py::object found;
        for_each_item(st.maps, obj, [&](py::handle k, py::handle v) {
            if (!same_key(k, key)) return;
            bool pass;
            if (operator_regex) {
                if (e.value_notexists) {
                    py::object under = steal(PyObject_GetItem(obj.ptr(), key.ptr()));
                    set_attr(expected, st.n_parent, under);
                }
                pass = truth(compare(s, expected, text_of(v)));
            } else {
                pass = pattern_matches(*p, text_of(v));
            }
            // If more than one entry passes, the last one is kept.
            if (pass) found = borrow(v);
        });
        // Covers both a missing key and a value that does not fit. The plain lookup at the end of
        // this function gives False for both instead.
        if (!found) {
            lv.failed = s.filter ? py::object(py::bool_(false)) : new_list();
            return false;
        }
        // The path is left empty because put_ret() inserts the key for mappings; adding it here
        // would put it in twice.
        if (!s.filter) lv.ret = leaf_pair(found, py::handle());
        lv.ret_key = key;
        return true;
    }

    py::object under = item_or_null(obj, key);
    if (!under) return false;
    if (e.value_notexists) set_attr(expected, st.n_parent, under);
    if (!truth(compare(s, expected, under))) return false;
    if (!s.filter) lv.ret = leaf_pair(under, py::handle());
    lv.ret_key = key;
    return true;
}

// The cases below run off the recursion of nested requirements, so they are
// kept out of its frames.

// `obj == None`, answered here for the built-in types.
bool equals_none(py::handle obj) {
    if (obj.is_none()) return true;
    auto is = [&](PyTypeObject& type) { return Py_TYPE(obj.ptr()) == &type; };
    // Only exact types are answered here. A subclass may define its own __eq__, so it goes through
    // the real comparison.
    if (is(PyDict_Type) || is(PyList_Type) || is(PyUnicode_Type) || is(PyLong_Type) || is(PyTuple_Type) ||
        is(PyFloat_Type) || is(PyBool_Type))
        return false;
    return truth(equals(obj, py::none()));
}

// The last stored result with this level's key in front of its key path
// when `obj` is a mapping: one new pair, or each pair of a nested level that
// reported several, appended to `into` when given.
[[gnu::noinline]] py::object put_ret(const State& st, const Level& lv, bool mapping, py::handle into) {
    // A nested level may have returned a list: with [(1, ["b"]), (2, ["c"])] and the key "a", the
    // paths become ["a", "b"] and ["a", "c"]. They are changed in place, so the same list can be
    // returned.
    if (PyList_Check(lv.ret.ptr())) {
        for_each(lv.ret, [&](py::handle pair) {
            auto [value, path] = unpack_pair(pair);
            if (mapping) insert_front(st, path, lv.ret_key);
            if (into) append(into, pair);
            return true;
        });
        return lv.ret;
    }
    auto [value, path] = unpack_pair(lv.ret);
    if (mapping) insert_front(st, path, lv.ret_key);
    // The stored pair was made for this call alone, so it can be the result.
    py::object pair = PyTuple_CheckExact(lv.ret.ptr()) ? lv.ret : py::make_tuple(value, path);
    if (into) append(into, pair);
    return pair;
}

}  // namespace

std::unique_ptr<Plan> make_plan(Search& s, py::handle wanted, bool use_syntax) {
    // Each further "__" in a key adds one level of recursion, as "a__b__c" needs plans for "a",
    // "b" and "c".
    RecursionGuard guard(" while reading nested requirements");
    auto plan = std::make_unique<Plan>();
    plan->use_syntax = use_syntax;
    if (PyDict_CheckExact(wanted.ptr())) {
        for_each_item(s.st.maps, wanted, [&](py::handle k, py::handle v) { regroup(s, *plan, k, v); });
    } else {
        for_each(wanted, [&](py::handle k) {
            py::object v = steal(PyObject_GetItem(wanted.ptr(), k.ptr()));
            regroup(s, *plan, k, v);
            return true;
        });
    }
    py::object base_logic = module_global(s.st.module, s.st.n_BaseLogic);
    // This needs a second pass: a later key can still extend or replace an earlier entry, so
    // sub-plans and flags may be made only after all keys are regrouped.
    for (Plan::Entry& e : plan->entries) {
        if (e.kind == Plan::Kind::nested) {
            e.sub = make_plan(s, e.value, use_syntax);
        } else {
            classify(s, e, base_logic);
        }
    }
    return plan;
}

// Builds a plan for one key without splitting it, so a key containing "__" is looked up literally.
std::unique_ptr<Plan> make_single_plan(Search& s, py::handle key, py::handle expected) {
    // The one-entry mapping needs a hashable key.
    if (!PyUnicode_CheckExact(key.ptr()) && PyObject_Hash(key.ptr()) == -1) throw_error();
    auto plan = std::make_unique<Plan>();
    plan->use_syntax = false;
    Plan::Entry e;
    e.key = borrow(key);
    e.value = borrow(expected);
    plan->entries.push_back(std::move(e));
    classify(s, plan->entries.back(), module_global(s.st.module, s.st.n_BaseLogic));
    return plan;
}

// All entries must pass, and the first failure ends the test. With filter set the result is a
// bool. Otherwise success gives one pair, a list of pairs, or None when no entry recorded
// anything, as with an empty plan.
py::object match_plan(Search& s, py::handle obj, const Plan& plan) {
    if (equals_none(obj)) return py::bool_(false);
    // Dict subclasses count as mappings and are read by key; everything else is read by attribute.
    const bool mapping = PyDict_Check(obj.ptr());
    Level lv;
    for (const Plan::Entry& e : plan.entries) {
        bool passed;
        switch (e.kind) {
            case Plan::Kind::nested:
                passed = nested_case(s, obj, mapping, e, plan.use_syntax, lv);
                break;
            case Plan::Kind::logic:
                passed = logic_case(obj, mapping, e);
                break;
            case Plan::Kind::callable:
                passed = callable_case(s, obj, mapping, e, lv);
                break;
            default:
                try {
                    passed = value_case(s, obj, mapping, e, lv);
                } catch (py::error_already_set& err) {
                    // A failed lookup during a value test means the requirement is not met.
                    // Clearing `failed` makes the result False rather than an empty list.
                    if (!is_lookup_failure(err)) throw;
                    passed = false;
                    lv.failed = py::object();
                }
        }
        if (!passed) return lv.failed ? std::move(lv.failed) : py::object(py::bool_(false));
    }
    if (s.filter) return py::bool_(true);
    const bool stored = lv.ret && truth(lv.ret);
    if (!lv.rets) {
        if (!stored) return py::none();
        return put_ret(s.st, lv, mapping, py::handle());
    }
    // Pairs from scans already carry their key. Only the last stored result still needs it, and it
    // is appended behind them.
    if (stored) put_ret(s.st, lv, mapping, lv.rets);
    return lv.rets;
}

py::object match_through_self(Search& s, py::handle obj, py::handle wanted, bool use_syntax) {
    return call_method_kw(s.self, s.st.n__match, s.st.kw_filter, obj, wanted, py::bool_(use_syntax), s.filter_obj);
}

py::object formalize_loopable(const State& st, py::handle obj) {
    // Strings are iterable, so they must be refused before the iterable test, or they would be
    // tried character by character. nested_case() catches this TypeError and tests the string as a
    // whole.
    if (PyUnicode_Check(obj.ptr())) {
        raise(call(borrow(PyExc_TypeError), format("object '{obj}' is a string which is not allowed.", "obj"_a = obj)));
    }
    if (PyDict_Check(obj.ptr())) return call_method(obj, st.n_values);
    // Topology objects are refused even when iterable, which makes nested_case() test the object
    // itself rather than its items.
    if (is_iterable(st, obj) && !is_instance(obj, st.TopologyObject)) return borrow(obj);
    raise(call(borrow(PyExc_TypeError),
               format("object '{obj}' of type {type_} is not allowed.", "obj"_a = obj, "type_"_a = type_of(obj))));
}

// ---------------------------------------------------------------------------
// Method bodies
// ---------------------------------------------------------------------------

py::object find_match(Args& a) {
    // The arguments are self, the object, the requirements, use_syntax and filter. The last two
    // are optional and both default to true, so a plain call splits keys and returns a bool.
    Search s(state(a), a[0], a.get(4, Py_True), Py_False);
    const bool use_syntax = a.truth(3, true);
    auto plan = make_plan(s, a[2], use_syntax);
    return match_plan(s, a[1], *plan);
}

py::object find_formalize_loopable(Args& a) { return formalize_loopable(state(a), a[1]); }

}  // namespace vandra::objects
