// The find driver: Find.find, its bookkeeping on the shared instance, the
// regrouping pass and index mode, and the helpers of Find that shape its
// input and combine its results.
#include "utils/objects/objects.hpp"

#include <functional>
#include <unordered_set>

namespace vandra::objects {
namespace {

using namespace pybind11::literals;

State& state(Args& a) { return a.state<State>(); }

// Tests whether the attribute exists, not its value: one holding an empty list or None still
// counts as present.
bool has_attr(py::handle obj, py::handle name) { return static_cast<bool>(getattr_opt(obj, name)); }

// The first element of what is searched, sets included.
py::object first_item(py::handle obj) {
    // Sets have no index, so one step of an iterator stands in. PyIter_Next returns null both at
    // the end and on failure, which is why the error flag is read before the set is called empty.
    if (PyAnySet_Check(obj.ptr())) {
        py::object it = steal(PyObject_GetIter(obj.ptr()));
        if (PyObject* next = PyIter_Next(it.ptr())) return steal(next);
        if (PyErr_Occurred()) throw_error();
        raise(PyExc_IndexError, "set is empty");
    }
    // Only the exact types skip the general lookup; a subclass may define its own item access and
    // gets a real call with 0.
    if (PyList_CheckExact(obj.ptr()) || PyTuple_CheckExact(obj.ptr())) {
        return steal(PySequence_GetItem(obj.ptr(), 0));
    }
    py::object zero = py::int_(0);
    return steal(PyObject_GetItem(obj.ptr(), zero.ptr()));
}

// What can be searched more than once and indexed: an iterator, a generator
// or a view is read into a list once.
py::object as_searchable(const State& st, py::handle from) {
    PyObject* raw = from.ptr();
    // Anything that is already indexable, or cannot be iterated at all, comes back as the same
    // object; run_find later wraps the latter in a list.
    if (PyList_Check(raw) || PyTuple_Check(raw) || PyUnicode_Check(raw) || PyAnySet_Check(raw) || PyDict_Check(raw) ||
        PySequence_Check(raw) || !is_iterable(st, from))
        return borrow(from);
    return steal(PySequence_List(raw));
}

// R is looked up in the module at each call instead of being held, so a replacement put there
// takes effect.
py::object make_r(Search& s, py::handle path) {
    py::object r = module_global(s.st.module, s.st.n_R);
    return call(r, path);
}

// ---------------------------------------------------------------------------
// Hashing as set() would do it
// ---------------------------------------------------------------------------

enum class Hashing { pure, fails, unknown };

// Whether hashing `obj` runs no caller code, and whether it fails.
Hashing hashing_of(py::handle obj, int depth = 0) {
    // Compares exact types, because a subclass may carry its own __hash__ and must come out as
    // unknown.
    auto is = [&](PyTypeObject& type) { return Py_TYPE(obj.ptr()) == &type; };
    if (is(PyUnicode_Type) || is(PyLong_Type) || is(PyFloat_Type) || is(PyBool_Type) || obj.is_none() ||
        is(PyBytes_Type))
        return Hashing::pure;
    if (is(PyList_Type) || is(PyDict_Type) || is(PySet_Type) || is(PyByteArray_Type)) return Hashing::fails;
    // The first item that is not pure decides, in the order a tuple hashes its items: (1, [])
    // fails, but (obj, []) is unknown because the hash of obj would run first. Tuples nested
    // deeper than eight levels also count as unknown, which bounds the recursion.
    if (is(PyTuple_Type) && depth < 8) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(obj.ptr()); ++i) {
            // audited: only the item's type is read, and no Python code runs before the next step
            Hashing h = hashing_of(PyTuple_GET_ITEM(obj.ptr(), i), depth + 1);
            if (h != Hashing::pure) return h;
        }
        return Hashing::pure;
    }
    return Hashing::unknown;
}

// Tells the interpreter's refusal to hash from other TypeErrors by the start of the message; the
// -1 asks for a match at the front. Errors with another text go on to the caller.
bool is_unhashable_error(const py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) return false;
    py::object text = text_of(e.value());
    return PyUnicode_Tailmatch(text.ptr(), py::str("unhashable type").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1;
}

// set(seq), or a null object when it fails for an unhashable element.
py::object set_of(py::handle seq) {
    // Looks ahead in the order set() would hash. A sure failure found before any unknown element
    // returns null without raising an exception; at an unknown element the scan stops, since that
    // element's own hash code has to run and may raise something else.
    if (PyList_CheckExact(seq.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
            // audited: only the item's type is read, and no Python code runs before the next step
            Hashing h = hashing_of(PyList_GET_ITEM(seq.ptr(), i));
            if (h == Hashing::fails) return py::object();
            if (h == Hashing::unknown) break;
        }
    }
    try {
        return steal(PySet_New(seq.ptr()));
    } catch (py::error_already_set& e) {
        if (!is_unhashable_error(e)) throw;
        return py::object();
    }
}

// ---------------------------------------------------------------------------
// Combining the results of the requirements
// ---------------------------------------------------------------------------

py::object own_unhashable_intersection(Search& s, const std::vector<py::object>& lists);

// Folds the lists into one by set intersection. The loop starts with lists[0] itself, so even a
// single list loses its repeats: [1, 2, 2] and [2, 3] give {1, 2}, then [2]. The order of the
// result is that of the set.
py::object intersect(Search& s, const std::vector<py::object>& lists, py::handle lists_obj) {
    if (lists.empty()) return new_list();
    py::object result = lists[0];
    py::object fallback;
    // The fallback works on all the lists at once and not on the running result. The instance's
    // method is called each time it is needed, while our own helper's answer is computed once and
    // reused.
    auto fall_back = [&]() -> py::object {
        if (!s.own_descent) {
            return call_method(s.self, s.st.n__unhashable_intersection, lists_obj);
        }
        if (!fallback) fallback = own_unhashable_intersection(s, lists);
        return fallback;
    };
    for (const py::object& l : lists) {
        // The second set is built only when the first succeeded, so no element of l is hashed
        // after a failure on the left.
        py::object a = set_of(result);
        py::object b = a ? set_of(l) : py::object();
        if (!a || !b) {
            // The loop goes on after a fallback, so a later list that can be hashed is still
            // intersected with it.
            result = fall_back();
            continue;
        }
        py::object both = steal(PyNumber_And(a.ptr(), b.ptr()));
        result = steal(PySequence_List(both.ptr()));
    }
    return result;
}

py::object lists_object(const std::vector<py::object>& lists) {
    py::object out = steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
    for (size_t i = 0; i < lists.size(); ++i) {
        // PyList_SET_ITEM takes over a reference, hence a new one is made and released for each
        // slot; the vector keeps its own.
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), borrow(lists[i]).release().ptr());
    }
    return out;
}

// The result of one call with one requirement: intersected with itself.
[[gnu::noinline]] py::object intersect_self(Search& s, py::handle list) {
    // Result pairs hold list key paths, so the sets give way to the removal
    // of repeated objects; with our own helpers that is done here.
    if (PyList_CheckExact(list.ptr()) && PyList_GET_SIZE(list.ptr()) > 0 &&
        hashing_of(list_item(list, 0)) == Hashing::fails) {
        // A first item that surely cannot be hashed means set_of would fail at once, so the answer
        // is known to be the removal of repeated objects. This shortcut is valid only with our own
        // helpers, and the one road here, through descend, is taken only with them.
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (n == 1) return borrow(list);
        // Short lists are compared pairwise by identity, at most 28 comparisons for eight items,
        // so the usual list without repeats is returned as it is and nothing is allocated.
        if (n <= 8) {
            bool repeated = false;
            for (Py_ssize_t i = 1; i < n && !repeated; ++i) {
                py::object later = list_item(list, i);
                for (Py_ssize_t j = 0; j < i; ++j) {
                    if (list_item_is(list, j, later)) {
                        repeated = true;
                        break;
                    }
                }
            }
            if (!repeated) return borrow(list);
        }
        return unhashable_remove(list);
    }
    // Otherwise the set decides, and equal items are merged too, not only repeated objects.
    std::vector<py::object> lists{borrow(list)};
    return intersect(s, lists, lists_object(lists));
}

py::object own_unhashable_intersection(Search& s, const std::vector<py::object>& lists) {
    return unhashable_intersection(s, lists_object(lists));
}

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

// One path of a requirement as a search reads it.
struct PathInfo {
    py::object list;
    py::object items;  // a tuple of the path's items, taken when first used
    std::vector<py::object> item_list;  // the same items, each held, read at every level
    // Made on first use by match_tail. One plan serves every item, because the last two positions
    // of a path do not change during a search.
    std::unique_ptr<Plan> tail;  // {path[-2]: path[-1]}
    // Holds -1 until is_pattern_item has looked at the position, then 0 or 1.
    std::vector<signed char> pattern_at;  // whether the item's text starts with "("
};

// Runs when the first item reaches the path, not when the requirement is read, so a malformed path
// raises nothing if no item gets that far. A filled items field marks the path as checked.
void check_path(PathInfo& p, py::handle args) {
    if (p.items) return;
    if (!PyList_Check(p.list.ptr())) {
        py::object text = steal(PyUnicode_FromFormat(
            "'args' has to be list. Instead %S in %S was provided. Examples of acceptable requirement:\n"
            "find(iterable, R(['a','b', 1]) ",
            p.list.ptr(), args.ptr()));
        raise(call(borrow(PyExc_TypeError), text));
    }
    // Two entries are the least that make sense: one key and the value expected under it. one_path
    // relies on this, since it ends its descent when exactly two are left.
    if (PyList_GET_SIZE(p.list.ptr()) < 2) {
        py::object text = steal(PyUnicode_FromFormat(
            "R object expected *args list with at least 2 values that the last one will be used as the expected "
            "value but instead received %S within %S",
            p.list.ptr(), args.ptr()));
        raise(call(borrow(PyExc_ValueError), text));
    }
    // The tuple is a snapshot: code called during the search may change the caller's list without
    // changing the path being followed.
    p.items = steal(PyList_AsTuple(p.list.ptr()));
    for_each_in_tuple(p.items, [&](const py::object& item) { p.item_list.push_back(item); });
    p.pattern_at.assign(p.item_list.size(), -1);
}

const py::object& path_item(const PathInfo& p, Py_ssize_t i) { return p.item_list[static_cast<size_t>(i)]; }
Py_ssize_t path_size(const PathInfo& p) { return static_cast<Py_ssize_t>(p.item_list.size()); }

bool is_pattern_item(Search& s, PathInfo& p, Py_ssize_t i) {
    signed char& known = p.pattern_at[static_cast<size_t>(i)];
    // An item that is not a string is turned into text only once per path position, however many
    // objects are searched.
    if (known < 0) {
        const py::object& item = path_item(p, i);
        py::object text = PyUnicode_Check(item.ptr()) ? borrow(item) : text_of(item);
        known = starts_with(text, s.st.text_open) ? 1 : 0;
    }
    return known == 1;
}

// Where the results of one path go: the result list, or only whether
// anything matched.
struct Sink {
    // Null when only the hit counts, as in a filter_-true descent; search gives a list in both
    // modes.
    py::object list;
    bool hit = false;
    void add(py::handle obj) {
        hit = true;
        if (list) append(list, obj);
    }
};

using Children = std::vector<std::pair<py::object, py::object>>;

// The children of `item` under the path item `at`; false when collecting
// fails (the item is then dropped).
[[gnu::noinline]] bool collect_children(Search& s, py::handle item, PathInfo& p, Py_ssize_t at, Children& out) {
    const State& st = s.st;
    const py::object& elem = path_item(p, at);
    try {
        if (PyDict_Check(item.ptr())) {
            // An expression may match several keys, and matching none still returns true with no
            // children. A plain key that is missing returns false, which makes one_path drop the
            // item.
            if (is_pattern_item(s, p, at)) {
                const auto& pe = s.patterns.get(st, elem);
                if (!pe.pattern) return false;
                // Keys and values are held in out, so the dict may change while the children are
                // searched.
                for_each_item(st.maps, item, [&](py::handle k, py::handle v) {
                    py::object text = PyUnicode_CheckExact(k.ptr()) ? borrow(k) : text_of(k);
                    if (pattern_matches(pe, text)) out.emplace_back(borrow(k), borrow(v));
                });
                return true;
            }
            // The operator must know the dict it is tested in before it is used as the key of the
            // lookup below.
            if (is_operator(st, elem)) set_attr(elem, st.n_parent, item);
            py::object child = item_or_null(item, elem);
            if (!child) return false;
            out.emplace_back(borrow(elem), std::move(child));
            return true;
        }
        // Anything but a dict is entered by attribute. A missing attribute, or a path item that is
        // no valid name, raises an error that the handler below turns into a drop.
        PyObject* child = PyObject_GetAttr(item.ptr(), elem.ptr());
        if (!child) throw_error();
        out.emplace_back(borrow(elem), steal(child));
        return true;
    } catch (py::error_already_set& e) {
        // Ordinary exceptions mean that the item does not fit; those outside Exception, such as
        // KeyboardInterrupt, must still stop the search.
        if (e.matches(PyExc_Exception)) return false;
        throw;
    }
}

// The result of a descent taken over by the level above: each reported pair
// gets the child's key in front of its key path.
[[gnu::noinline]] void take_over(const State& st, py::handle result, py::handle key, Sink& out) {
    for_each(result, [&](py::handle element) {
        // An element is either one pair or a list of pairs, and lists are flattened here. Under
        // key 'a', the pair (5, ['b']) becomes (5, ['a', 'b']). The path is changed in place and
        // the same pair object is passed on, so the paths grow from the innermost key outwards.
        if (PyList_Check(element.ptr())) {
            for_each(element, [&](py::handle entry) {
                auto [value, path] = unpack_pair(entry);
                insert_front(st, path, key);
                out.add(entry);
                return true;
            });
        } else if (PyTuple_Check(element.ptr())) {
            auto [value, path] = unpack_pair(element);
            insert_front(st, path, key);
            out.add(element);
        }
        return true;
    });
}

// Which field counts depends on the mode: hit is set only with filter_ true, list only with
// filter_ false.
struct Descent {
    bool hit = false;
    py::object list;  // filter_ false: the call's result
};

// Declared ahead because one_path and descend call each other, one level of the path at a time.
Descent descend(Search& s, py::handle child, PathInfo& p, Py_ssize_t start);

// With drop, search does not try the item's remaining paths; what earlier paths put in the sink
// stays there. With next it goes on, even if this path found nothing.
enum class PathOutcome { next, drop };

// The last two items of a path: one keyword test of the item.
[[gnu::noinline]] PathOutcome match_tail(Search& s, py::handle item, PathInfo& p, Py_ssize_t start, Sink& out) {
    const State& st = s.st;
    py::object ret;
    // The plan is used only while the instance's matching is our own; otherwise the method is
    // called with a fresh one-entry dict for every item.
    if (s.own_match) {
        if (!p.tail) p.tail = make_single_plan(s, path_item(p, start), path_item(p, start + 1));
        ret = match_plan(s, item, *p.tail);
    } else {
        py::object wanted = steal(PyDict_New());
        if (PyDict_SetItem(wanted.ptr(), path_item(p, start).ptr(), path_item(p, start + 1).ptr()) < 0)
            throw_error();
        ret = call_method_kw(s.self, st.n__match, st.kw_path_match, item, wanted, py::bool_(false), s.filter_obj);
    }
    const bool matched = truth(ret);
    // A failed test drops the item only when filtering. In the other mode it adds nothing and the
    // next path is still tried.
    if (s.filter && !matched) return PathOutcome::drop;
    // Filtering keeps the searched object itself; otherwise the match's own result, with its key
    // paths, is what gets reported.
    if (matched) out.add(s.filter ? py::handle(item) : py::handle(ret));
    return PathOutcome::next;
}

// find([child], R(path[start + 1:]), ...) through the instance; true when
// the item is kept and its other children need no look.
[[gnu::noinline]] bool descend_through_self(Search& s, py::handle item, py::handle child, py::handle key,
                                            PathInfo& p, Py_ssize_t start, Sink& out) {
    const State& st = s.st;
    // The child is wrapped so that it is searched as one item; a bare list would have its elements
    // searched instead.
    py::object one = steal(PyList_New(1));
    PyList_SET_ITEM(one.ptr(), 0, borrow(child).release().ptr());
    py::object rest = steal(PyTuple_GetSlice(p.items.ptr(), start + 1, path_size(p)));
    py::object req = make_r(s, steal(PySequence_List(rest.ptr())));
    py::object result = call_method_kw(s.self, st.n_find, st.kw_descend, one, req, s.filter_obj, py::bool_(false), s.all_keys);
    // When filtering, one successful child settles the item and true ends the caller's loop.
    // Otherwise the pairs of every child are wanted, so the answer is false even after a match.
    if (s.filter) {
        if (!truth(result)) return false;
        out.add(item);
        return true;
    }
    take_over(st, result, key, out);
    return false;
}

// One path (the path's items from `start` on) on one item.
PathOutcome one_path(Search& s, py::handle item, PathInfo& p, Py_ssize_t start, Sink& out) {
    const State& st = s.st;
    // Counts the path items left. For ['a', 'b', 1] on {'a': {'b': 1}} it is 3, so the value under
    // 'a' is searched from position 1; there it is 2, and match_tail tests that 'b' holds 1.
    const Py_ssize_t n = path_size(p) - start;
    if (n == 2) return match_tail(s, item, p, start, out);
    Children children;
    if (!collect_children(s, item, p, start, children)) return PathOutcome::drop;
    for (auto& [key, child] : children) {
        // An instance with its own methods must see each level as a call of find, so the direct
        // descent is used only when own_descent holds.
        if (s.own_descent) {
            Descent d = descend(s, child, p, start + 1);
            if (s.filter) {
                // Any child that meets the rest of the path keeps the item.
                if (d.hit) {
                    out.add(item);
                    break;
                }
            } else {
                take_over(st, d.list, key, out);
            }
            continue;
        }
        if (descend_through_self(s, item, child, key, p, start, out)) break;
    }
    return PathOutcome::next;
}

// ---------------------------------------------------------------------------
// Bookkeeping on the shared instance
// ---------------------------------------------------------------------------

// `out == first` where `out` is what the outer search's first item holds
// under the first key of the first path.
bool is_recorded_level(Search& s, py::handle reqs, py::handle first) {
    const State& st = s.st;
    // Without requirements, or when the first one has only keywords, there is no first key to
    // compare with and nothing is recorded.
    if (!truth(reqs)) return false;
    py::object req0 = steal(PySequence_GetItem(reqs.ptr(), 0));
    py::object args = get_attr(req0, st.n_args);
    if (!truth(args)) return false;
    py::object path0 = steal(PySequence_GetItem(args.ptr(), 0));
    py::object key = steal(PySequence_GetItem(path0.ptr(), 0));
    py::object out;  // null: the empty dict
    py::object initial = get_attr(s.self, st.n_initial_object);
    if (truth(key) && truth(initial)) {
        // Looks only at the first item of the outer search. For an outer search of [{'a': X}] with
        // a path starting with 'a', the recorded level is the call whose first item equals X.
        py::object item = first_item(initial);
        if (PyDict_Check(item.ptr())) {
            py::object flag = getattr_opt(s.self, st.n_to_find_dict);
            if (flag && truth(flag)) {
                if (PyDict_CheckExact(item.ptr())) {
                    out = item_or_null(item, key);
                } else {
                    // A dict subclass is asked through its own get, which may supply a default or
                    // have other effects.
                    py::object empty = steal(PyDict_New());
                    out = call_method(item, st.n_get, key, empty);
                }
            }
        } else if (PyUnicode_Check(key.ptr())) {
            // A name containing this marker text is not read as an attribute, and the level is
            // then compared with an empty dict.
            int has = PyUnicode_Contains(key.ptr(), st.text_callable.ptr());
            if (has < 0) throw_error();
            if (!has) out = getattr_opt(item, key);
        }
    }
    // A missing key counts as an empty dict. For an exact dict its size answers this without
    // building one to compare.
    if (!out) {
        if (PyDict_CheckExact(first.ptr())) return PyDict_GET_SIZE(first.ptr()) == 0;
        out = steal(PyDict_New());
    }
    // The very same dict needs no comparison of its contents; a subclass still gets its own
    // equality.
    if (out.ptr() == first.ptr() && PyDict_CheckExact(first.ptr())) return true;
    return truth(equals(out, first));
}

void regroup(Search& s, py::handle result, py::handle reqs, py::handle found);

// The last step of every call: results found one level below the first key
// of a search with several requirements are recorded on the instance, and
// a filter_-false call that found nothing may regroup them.
template <class First, class Result>
void bookkeeping(Search& s, First&& first, Result&& result) {
    const State& st = s.st;
    // The count comes from the outer search's requirements, not from those of this call, since a
    // descent sees only one path.
    py::object reqs = get_attr(s.self, st.n_initial_requirements);
    const Py_ssize_t n = length(reqs);
    if (n > 1) {
        // Both arguments are callables so that a call with nothing to record builds neither value;
        // first is asked for only when something was found.
        py::object found_now = result();
        py::object first_now = truth(found_now) ? first() : py::object();
        if (first_now && PyDict_Check(first_now.ptr()) && is_recorded_level(s, reqs, first_now)) {
            // The first recorded result starts a new list, and each later one is appended. Two
            // requirements that both match one level below the first key therefore leave two
            // entries.
            py::object already = getattr_opt(s.self, st.n_initial_found_objects);
            if (!already || !truth(already)) {
                set_attr(s.self, st.n_initial_found_objects, found_now);
                set_attr(s.self, st.n_found_objects, new_list());
            }
            py::object found = get_attr(s.self, st.n_found_objects);
            call_method(found, st.n_append, found_now);
        }
    }
    // Regrouping reads key paths, which only a filter_-false search reports.
    if (s.filter) return;
    py::object found = getattr_opt(s.self, st.n_found_objects);
    if (!found || !truth(found)) return;
    py::object now = result();
    // Regrouping needs an empty result of this call and exactly one recorded entry per outer
    // requirement; with fewer or more, the entries could not be paired with the requirements.
    if (truth(now) || length(found) != n) return;
    // The list handed over is the call's own result object, so what regroup adds to it is what the
    // call returns.
    regroup(s, now, reqs, found);
}

// ---------------------------------------------------------------------------
// The descent, without the method call
// ---------------------------------------------------------------------------

[[gnu::noinline]] void start_over(Search& s, py::handle child, PathInfo& p, Py_ssize_t start) {
    const State& st = s.st;
    // A search that began meanwhile (from a callback) removed the state:
    // this level starts it again, as a call of find would.
    py::object one = steal(PyList_New(1));
    PyList_SET_ITEM(one.ptr(), 0, borrow(child).release().ptr());
    set_attr(s.self, st.n_initial_object, one);
    // The rest of the path from this level on becomes the only requirement, so bookkeeping counts
    // one and records nothing for this restart.
    py::object rest = steal(PyTuple_GetSlice(p.items.ptr(), start, path_size(p)));
    py::object reqs = py::make_tuple(make_r(s, steal(PySequence_List(rest.ptr()))));
    set_attr(s.self, st.n_initial_requirements, reqs);
    if (PyDict_Check(child.ptr())) set_attr(s.self, st.n_to_find_dict, py::bool_(true));
}

// The end of a descent's call: its result intersected with itself, then
// the bookkeeping every call of find makes.
[[gnu::noinline]] void finish_descent(Search& s, py::handle child, Sink& out, Descent& d) {
    py::object as_list;  // the filter_-true result, made only when recorded
    if (s.filter) {
        d.hit = out.hit;
        // Only an object of unknown type can run its own __hash__. It is called for its errors
        // alone: a plain refusal to hash is ignored, and other failures are raised as building the
        // set would raise them.
        if (d.hit && hashing_of(child) == Hashing::unknown) {
            // set([child]) hashes the child.
            if (PyObject_Hash(child.ptr()) == -1) {
                py::error_already_set e;
                if (!is_unhashable_error(e)) throw e;
            }
        }
    } else if (PyList_GET_SIZE(out.list.ptr()) == 0) {
        // An empty result has nothing to intersect and can be used as it stands.
        d.list = out.list;
    } else {
        d.list = intersect_self(s, out.list);
    }
    bookkeeping(
        s, [&]() -> py::object { return borrow(child); },
        [&]() -> py::object {
            if (!s.filter) return d.list;
            // Kept after the first request, so recording the result and reading it again concern
            // the same list.
            if (!as_list) {
                as_list = new_list();
                if (d.hit) append(as_list, child);
            }
            return as_list;
        });
}

// find([child], R(path[start:]), filter_=..., _first=False, all_keys=...)
Descent descend(Search& s, py::handle child, PathInfo& p, Py_ssize_t start) {
    // Nested data may be as deep as the path is long; the guard turns too deep a recursion into a
    // Python error.
    RecursionGuard guard(" while searching nested objects");
    // The state has to exist before the path is followed, because finish_descent reads the outer
    // requirements from the instance.
    if (!has_attr(s.self, s.st.n_initial_object)) start_over(s, child, p, start);
    Sink out;
    if (!s.filter) out.list = new_list();
    // The outcome is not needed here: the sink already tells whether anything matched, and there
    // are no further paths to skip.
    one_path(s, child, p, start, out);
    Descent d;
    finish_descent(s, child, out, d);
    return d;
}

// ---------------------------------------------------------------------------
// Regrouping
// ---------------------------------------------------------------------------

std::vector<py::object> owned_items(py::handle seq) {
    // Holds every element, so the callbacks made while walking the copy may change the original
    // sequence.
    std::vector<py::object> out;
    for_each(seq, [&](py::handle item) {
        out.push_back(borrow(item));
        return true;
    });
    return out;
}

// Stands in for a nested dict, which cannot be put in a set. Only the keys and their order count:
// {'a': 1} and {'a': 2} give the same text, but the same keys in another order do not.
py::object keys_text(const State& st, py::handle value) {
    py::object keys = call_method(value, st.n_keys);
    return text_of(keys);
}

void regroup(Search& s, py::handle result, py::handle reqs, py::handle found) {
    const State& st = s.st;
    // Maps each group key to the values shared by the requirements handled so far. If the first
    // gives h = A and h = B and the second h = B and h = C, the set goes from {A, B} to {B}; the
    // second pass then keeps only the outputs with h = B.
    py::object gkeys = steal(PyDict_New());
    std::vector<py::object> all_outputs;
    std::vector<py::object> founds = owned_items(found), requirements = owned_items(reqs);
    // Pairs entries by position and stops at the shorter side, so the found lists must be in the
    // order of the requirements.
    const size_t pairs = std::min(founds.size(), requirements.size());
    py::object group_keys_fn = get_attr(module_global(st.module, st.n_GroupKeys), st.n_group_keys);
    for (size_t i = 0; i < pairs; ++i) {
        py::object args = get_attr(requirements[i], st.n_args);
        py::object outputs = call_kw(group_keys_fn, st.kw_ret_num, founds[i], args, steal(PyDict_New()));
        py::object temp_output = steal(PySequence_List(outputs.ptr()));
        py::object temp = steal(PyDict_New());
        for_each(temp_output, [&](py::handle output) {
            bool stop = false;
            for_each_item(st.maps, output, [&](py::handle key, py::handle value_in) {
                if (stop) return;
                py::object value = borrow(value_in);
                if (PyDict_Check(value.ptr())) {
                    try {
                        value = keys_text(st, value);
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_Exception)) throw;
                    }
                }
                // A key that no earlier requirement had is accepted with any value. A known key
                // with a value outside the kept set ends this output; the keys read before it have
                // already been added to temp.
                if (py::object kept = dict_lookup(gkeys, key)) {
                    int r = PySequence_Contains(kept.ptr(), value.ptr());
                    if (r < 0) throw_error();
                    if (!r) {
                        stop = true;
                        return;
                    }
                }
                py::object set = dict_lookup(temp, key);
                if (!set) {
                    set = steal(PySet_New(nullptr));
                    if (PyDict_SetItem(temp.ptr(), key.ptr(), set.ptr()) < 0) throw_error();
                }
                if (PySet_Add(set.ptr(), value.ptr()) < 0) throw_error();
            });
            return true;
        });
        for_each_item(st.maps, temp, [&](py::handle key, py::handle set) {
            // The narrowing waits until all outputs of this requirement are read, since each must
            // be tested against what the earlier requirements left.
            py::object kept = dict_lookup(gkeys, key);
            py::object now = kept ? call_method(set, st.n_intersection, kept) : borrow(set);
            if (PyDict_SetItem(gkeys.ptr(), key.ptr(), now.ptr()) < 0) throw_error();
        });
        all_outputs.push_back(std::move(temp_output));
    }

    const bool all_keys = truth(s.all_keys);
    const size_t rows = std::min(requirements.size(), all_outputs.size());
    // The second pass rereads the stored outputs against the final sets, because an output
    // accepted early may have lost its value to a later requirement.
    for (size_t i = 0; i < rows; ++i) {
        py::object pairs_list = new_list();
        for_each(all_outputs[i], [&](py::handle output) {
            py::object req = get_attr(requirements[i], st.n_args);
            py::object keys = steal(PyDict_New());
            bool kept_all = true;
            for_each_item(st.maps, output, [&](py::handle key, py::handle value_in) {
                if (!kept_all) return;
                py::object value = borrow(value_in);
                // Must turn dicts into text exactly as the first pass did, or the membership test
                // below would compare unlike values.
                if (PyDict_Check(value.ptr())) value = keys_text(st, value);
                if (PyDict_SetItem(keys.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
                py::object kept = dict_lookup(gkeys, key);
                if (!kept) return;
                int r = PySequence_Contains(kept.ptr(), value.ptr());
                if (r < 0) throw_error();
                // One value that is no longer shared discards the whole output, not just its key.
                if (!r) kept_all = false;
            });
            if (!kept_all) return true;
            // The group keys are filled in one after another, each call working on the result of
            // the one before, until req holds the finished path.
            for_each_item(st.maps, keys, [&](py::handle gkey, py::handle value) {
                py::object one = steal(PyDict_New());
                if (PyDict_SetItem(one.ptr(), gkey.ptr(), value.ptr()) < 0) throw_error();
                py::object wrapped = steal(PyList_New(1));
                PyList_SET_ITEM(wrapped.ptr(), 0, one.release().ptr());
                req = call_method(s.self, st.n__populate_path, req, wrapped);
            });
            // Splits the finished path into the value and the keys leading to it: ['a', 'b', 1]
            // becomes (1, ['a', 'b']), the same shape as an ordinary pair.
            py::object path = steal(PySequence_GetItem(req.ptr(), 0));
            py::object last = steal(PySequence_GetItem(path.ptr(), -1));
            py::object head = steal(PySequence_GetSlice(path.ptr(), 0, -1));
            append(pairs_list, py::make_tuple(last, head));
            return true;
        });
        // With all_keys the pairs of all requirements stand side by side in one flat list;
        // otherwise each requirement adds one list of its own, even an empty one.
        if (all_keys) {
            call_method(result, st.n_extend, pairs_list);
        } else {
            append(result, pairs_list);
        }
    }
}

// ---------------------------------------------------------------------------
// The outer call
// ---------------------------------------------------------------------------

void reset(Search& s) {
    const State& st = s.st;
    // When the instance does not use our own helpers, its own method does the clearing, so an
    // override is respected.
    if (!s.own_descent) {
        call_method(s.self, st.n_reset_keys);
        return;
    }
    for (py::handle name : {st.n_found_objects, st.n_initial_object, st.n_initial_requirements,
                            st.n_initial_found_objects}) {
        // Deleting an attribute that is not there would raise, so its presence is tested first.
        if (has_attr(s.self, name) && PyObject_DelAttr(s.self.ptr(), name.ptr()) < 0) throw_error();
    }
}

py::object normalize(Search& s, py::handle requirements);

bool passes_types(py::handle item, py::handle types) {
    bool any = false;
    for_each(types, [&](py::handle t) {
        any = is_instance(item, t);
        // Returning false ends the walk at the first type that fits. An empty list of types would
        // let nothing pass, which is why search skips the test in that case.
        return !any;
    });
    return any;
}

// Exactly one style is in use: paths is filled when args has entries, and otherwise plan is made
// from the keywords.
struct Requirement {
    py::object args;
    std::vector<PathInfo> paths;
    std::unique_ptr<Plan> plan;  // keyword style, made on first use
};

py::object search(Search& s, py::handle from, py::handle types, py::handle requirements) {
    const State& st = s.st;
    const bool filter_types = truth(types);
    std::vector<py::object> lists;
    py::object r_class;
    // Each requirement makes a full pass over the items and yields its own list; only objects
    // found in every list survive the final intersection. If one keeps x and y and the other only
    // y, the result is y.
    for (const py::object& req : owned_items(requirements)) {
        r_class = module_global(st.module, st.n_R);
        // Tested just before the requirement is used, so the ones ahead of it have already been
        // searched when this raises.
        if (!is_instance(req, r_class)) {
            raise(call(borrow(PyExc_TypeError),
                       format("Requirements list can only contain R objects. Another type was found: {req} in "
                              "{requirements}",
                              "req"_a = type_of(req), "requirements"_a = requirements)));
        }
        Requirement r;
        r.args = get_attr(req, st.n_args);
        const bool keyword = !truth(r.args);
        py::object kwargs;
        if (keyword) {
            kwargs = get_attr(req, st.n_kwargs);
        } else {
            for (py::object& path : owned_items(r.args)) {
                PathInfo p;
                p.list = std::move(path);
                r.paths.push_back(std::move(p));
            }
        }
        Sink out;
        out.list = new_list();
        for_each(from, [&](py::handle item) {
            if (filter_types && !passes_types(item, types)) return true;
            if (keyword) {
                py::object ret;
                if (s.own_match) {
                    if (!r.plan) r.plan = make_plan(s, kwargs, true);
                    ret = match_plan(s, item, *r.plan);
                } else {
                    ret = call_method_kw(s.self, st.n__match, st.kw_filter, item, kwargs, s.filter_obj);
                }
                if (truth(ret)) out.add(s.filter ? py::handle(item) : py::handle(ret));
                return true;
            }
            for (PathInfo& p : r.paths) {
                check_path(p, r.args);
                // An item that meets several paths is added once for each; the intersection at the
                // end removes these repeats.
                if (one_path(s, item, p, 0, out) == PathOutcome::drop) break;
            }
            return true;
        });
        lists.push_back(std::move(out.list));
    }
    return intersect(s, lists, lists_object(lists));
}

py::object run_find(Search& s, py::handle from_given, const py::tuple& given, py::handle type_given,
                    py::handle index, bool first, const py::dict& kwargs) {
    const State& st = s.st;
    // Nested calls pass _first as false and so keep the state that the outer call stored on the
    // instance.
    if (first) reset(s);
    py::object from = as_searchable(st, from_given);
    // Returns before any state is stored, so an empty input leaves nothing behind for later calls.
    if (!truth(from)) return new_list();
    // A dict is one object to search, not a series of keys, and a single object that cannot be
    // iterated is treated the same way.
    if (PyDict_Check(from.ptr()) || !is_iterable(st, from)) {
        py::object one = steal(PyList_New(1));
        PyList_SET_ITEM(one.ptr(), 0, from.release().ptr());
        from = std::move(one);
    }
    py::object types;
    // Three forms become one list: nothing means no type test, a list is used as given, and
    // anything else becomes its only entry. A tuple of types thus stays whole and works as one
    // isinstance argument.
    if (type_given.is_none()) {
        types = new_list();
    } else if (!PyList_Check(type_given.ptr())) {
        types = steal(PyList_New(1));
        PyList_SET_ITEM(types.ptr(), 0, borrow(type_given).release().ptr());
    } else {
        types = borrow(type_given);
    }
    py::object requirements;
    if (PyTuple_GET_SIZE(given.ptr()) == 0) {
        py::object r_class = module_global(st.module, st.n_R);
        // Keywords alone form a single requirement. When positional requirements are given as
        // well, the keywords are only reported in the log.
        py::object only = call_star(r_class, py::tuple(), kwargs);
        requirements = steal(PyList_New(1));
        PyList_SET_ITEM(requirements.ptr(), 0, only.release().ptr());
    } else {
        requirements = given;
        if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
            call_method(st.logger, st.n_warning,
                        py::str("Requirements were provided by using both *requirements and kwargs. Ignoring "
                                "kwargs."));
        }
    }
    // Must come before the state is stored, because the descents and regrouping read the aligned
    // requirements from the instance.
    requirements = normalize(s, requirements);

    // Only the outermost call finds no state. Nested ones leave it alone, so that their results
    // can be compared with the outer input.
    if (!has_attr(s.self, st.n_initial_object)) {
        // A shallow copy: adding or removing entries in the caller's container does not disturb
        // the stored input, but the items themselves are shared.
        py::object copied = PyList_CheckExact(from.ptr()) ? steal(PyList_GetSlice(from.ptr(), 0, PY_SSIZE_T_MAX))
                                                          : call(st.copy_copy, from);
        set_attr(s.self, st.n_initial_object, copied);
        set_attr(s.self, st.n_initial_requirements, requirements);
        // The flag tells is_recorded_level that the outer items may be read by key. The input is
        // not empty at this point, so a first item exists.
        if (!PyAnySet_Check(from.ptr()) && PyDict_Check(first_item(from).ptr())) {
            set_attr(s.self, st.n_to_find_dict, py::bool_(true));
        }
    }

    py::object result = search(s, from, types, requirements);
    // Both values are handed over as callables, and the second yields the result list itself,
    // which regrouping may fill in place before it is returned.
    bookkeeping(s, [&]() -> py::object { return first_item(from); }, [&]() -> py::object { return result; });

    // Index mode needs key paths, hence filter_ must be False itself and not merely falsy, and a
    // single searched item from which the dict can be built.
    if (s.filter_obj.ptr() == Py_False && !index.is_none() && length(from) == 1) {
        py::object indexed = new_list();
        for_each(result, [&](py::handle element) {
            auto [value, path] = unpack_pair(element);
            py::object size = py::int_(length(path));
            // The path must be at least as long as the index: with two keys an index of 2 passes
            // and 3 raises.
            if (truth(steal(PyObject_RichCompare(size.ptr(), index.ptr(), Py_LT)))) {
                raise(call(borrow(PyExc_ValueError),
                           format("Cannot use index of size '{i}' on '{s}'", "i"_a = index, "s"_a = path)));
            }
            py::object built = call_method_kw(s.self, st.n__build_dict, st.kw_build_dict, first_item(from), path, index);
            append(indexed, py::make_tuple(built, path));
            return true;
        });
        result = std::move(indexed);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Normalising path requirements
// ---------------------------------------------------------------------------

// The distinct items of one position: a set's iteration order, or first
// appearance by equality when the items cannot be hashed.
std::vector<py::object> distinct_items(const std::vector<py::object>& items) {
    py::object list = lists_object(items);
    PyObject* set = PySet_New(list.ptr());
    std::vector<py::object> out;
    if (set) {
        py::object owned = steal(set);
        for_each(owned, [&](py::handle item) {
            out.push_back(borrow(item));
            return true;
        });
        return out;
    }
    // Only a TypeError is read as a refusal to hash; any other failure is raised. The error must
    // be cleared before the comparisons below call into Python again.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw_error();
    PyErr_Clear();
    for (const py::object& item : items) {
        bool seen = false;
        for (const py::object& kept : out) {
            int r = PyObject_RichCompareBool(kept.ptr(), item.ptr(), Py_EQ);
            if (r < 0) throw_error();
            if (r) {
                seen = true;
                break;
            }
        }
        if (!seen) out.push_back(item);
    }
    return out;
}

// Each path becomes an R of its own, so a requirement that went through the alignment keeps only
// its first path.
py::object normalized(Search& s, const std::vector<py::object>& paths) {
    py::object out = new_list();
    for (const py::object& path : paths) append(out, make_r(s, path));
    return out;
}

py::object normalize_r(Search& s, py::handle requirements) {
    const State& st = s.st;
    // With fewer than two requirements there is nothing to align, and the caller's own object is
    // returned.
    if (!truth(requirements) || length(requirements) < 2) return borrow(requirements);
    py::object first = steal(PySequence_GetItem(requirements.ptr(), 0));
    py::object first_args = get_attr(first, st.n_args);
    if (!truth(first_args)) return borrow(requirements);
    // Positions are compared only as far as the shortest path reaches.
    Py_ssize_t min_len = length(steal(PySequence_GetItem(first_args.ptr(), 0)));
    std::vector<py::object> paths;
    for (const py::object& req : owned_items(requirements)) {
        py::object args = get_attr(req, st.n_args);
        // One keyword requirement is enough to leave the whole set as it was given, since it has
        // no path to line up.
        if (!truth(args)) return borrow(requirements);
        py::object path = steal(PySequence_GetItem(args.ptr(), 0));
        // The caller's own path lists are left as they are.
        if (PyList_Check(path.ptr())) path = steal(PyList_GetSlice(path.ptr(), 0, PY_SSIZE_T_MAX));
        min_len = std::min(min_len, length(path));
        paths.push_back(std::move(path));
    }
    // Lines the paths up from the left so that an expression gives way to the literal beside it.
    // With '(host).*' and 'host1' at position 0, both paths then begin with 'host1'; if position 1
    // holds 'x' and 'y', the work ends there.
    for (Py_ssize_t i = 0; i < min_len; ++i) {
        std::vector<py::object> items;
        for (const py::object& path : paths) items.push_back(steal(PySequence_GetItem(path.ptr(), i)));
        std::vector<py::object> distinct = distinct_items(items);
        if (distinct.size() == 1) continue;
        py::object literal = py::none();
        for (const py::object& item : distinct) {
            py::object text = PyUnicode_Check(item.ptr()) ? item : text_of(item);
            // Expressions may stand beside the one literal of a position.
            if (starts_with(text, st.text_open)) continue;
            if (!truth(literal)) {
                literal = item;
            } else {
                // Two different literals mean that the paths part here. What was replaced at
                // earlier positions stays, and later positions are not touched.
                return normalized(s, paths);
            }
        }
        if (truth(literal)) {
            for (const py::object& path : paths) {
                if (PyObject_SetItem(path.ptr(), py::int_(i).ptr(), literal.ptr()) < 0) throw_error();
            }
        }
    }
    return normalized(s, paths);
}

py::object normalize(Search& s, py::handle requirements) {
    if (!s.own_descent) return call_method(s.self, s.st.n__normalize_r, requirements);
    return normalize_r(s, requirements);
}

}  // namespace

// ---------------------------------------------------------------------------
// Unhashable results
// ---------------------------------------------------------------------------

py::object unhashable_remove(py::handle unhashables) {
    // Repeats are judged by identity: [x, x, y] gives [x, y] even if x equals y. The bare pointers
    // in seen stay valid because out holds a reference to every object entered.
    py::object out = new_list();
    std::unordered_set<PyObject*> seen;
    for_each(unhashables, [&](py::handle item) {
        if (seen.insert(item.ptr()).second) append(out, item);
        return true;
    });
    return out;
}

py::object unhashable_intersection(Search& s, py::handle lists) {
    const State& st = s.st;
    if (!truth(lists)) return new_list();
    py::object first = steal(PySequence_GetItem(lists.ptr(), 0));
    // A copy is passed on, so a replacement method may change its argument without touching the
    // caller's first list.
    py::object copied = steal(PySequence_GetSlice(first.ptr(), 0, PY_SSIZE_T_MAX));
    py::object result = s.own_descent ? unhashable_remove(copied)
                                      : call_method(s.self, st.n__unhashable_remove, copied);
    py::object others = steal(PySequence_GetSlice(lists.ptr(), 1, PY_SSIZE_T_MAX));
    std::vector<py::object> rest = owned_items(others);
    if (rest.empty()) return result;
    // Walks a snapshot because the result shrinks during the loop.
    py::object snapshot = steal(PySequence_List(result.ptr()));
    for_each(snapshot, [&](py::handle u) {
        for (const py::object& l : rest) {
            // Membership in the other lists goes by equality, unlike the removal of repeats above:
            // a separate but equal list in l is enough to keep u.
            int in_l = PySequence_Contains(l.ptr(), u.ptr());
            if (in_l < 0) throw_error();
            if (in_l) continue;
            // An earlier list may already have caused the removal, and remove raises for a missing
            // value, so its presence is tested again.
            int in_result = PySequence_Contains(result.ptr(), u.ptr());
            if (in_result < 0) throw_error();
            if (in_result) call_method(result, st.n_remove, u);
        }
        return true;
    });
    return result;
}

// ---------------------------------------------------------------------------
// Method bodies
// ---------------------------------------------------------------------------

py::object find_find(Args& a) {
    // Arguments are read by position: 3 is filter_, true by default, and 6 is all_keys, false by
    // default. The call counts as the outermost one unless argument 5 says otherwise.
    Search s(state(a), a[0], a.get(3, Py_True), a.get(6, Py_False));
    return run_find(s, a[1], a.varargs(), a.get(2, py::none()), a.get(4, py::none()), a.truth(5, true), a.varkw());
}

py::object find_reset_keys(Args& a) {
    const State& st = state(a);
    py::handle self = a[0];
    // The same four names as in reset, which calls this method when the instance does not use our
    // own helpers; a new piece of search state has to be added in both places.
    for (py::handle name : {st.n_found_objects, st.n_initial_object, st.n_initial_requirements,
                            st.n_initial_found_objects}) {
        if (has_attr(self, name) && PyObject_DelAttr(self.ptr(), name.ptr()) < 0) throw_error();
    }
    return py::none();
}

py::object find_normalize_r(Args& a) {
    // The two flags are mere fillers, as normalize_r reads neither of them.
    Search s(state(a), a[0], Py_True, Py_False);
    return normalize_r(s, a[1]);
}

py::object find_unhashable_intersection(Args& a) {
    // The filter setting plays no part here, but the instance does: it decides whether repeats are
    // removed by its own method or by ours.
    Search s(state(a), a[0], Py_True, Py_False);
    return unhashable_intersection(s, a[1]);
}

// Argument 0 is the instance, which the removal does not need.
py::object find_unhashable_remove(Args& a) { return unhashable_remove(a[1]); }

}  // namespace vandra::objects
