// vandra.utils.shapecheck: defaults and fallbacks, collected from a mapping
// schema and added to the data before the outermost validation.
#include "utils/shapecheck/keypaths.hpp"

#include "core/iteration.hpp"
#include "core/mappings.hpp"

#include <unordered_set>

namespace vandra::shapecheck {

namespace {

// True when a leaf of the schema's nested mappings, as the flattening walks
// them, is an instance of `cls`.  Most schemas have no Default and no
// Fallback at all, and then nothing needs flattening.
bool has_leaf_of(const State& st, py::handle mapping, py::handle cls) {
    RecursionGuard guard(" while looking through a schema");
    auto check = [&](py::handle value) {
        if (is_instance(value, cls)) return true;
        if (PyDict_Check(value.ptr()) || is_instance(value, st.Mapping)) return has_leaf_of(st, value, cls);
        return false;
    };
    if (PyDict_CheckExact(mapping.ptr())) {
        DictWalk walk(mapping);
        py::object key, value;
        while (walk.next(key, value)) {
            if (check(value)) return true;
        }
        return false;
    }
    py::object items = steal(PyObject_CallMethod(mapping.ptr(), "items", nullptr));
    py::object iter = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object pair = steal(item);
        py::object value = steal(PySequence_GetItem(pair.ptr(), 1));
        if (check(value)) return true;
    }
    if (PyErr_Occurred()) throw_error();
    return false;
}

// The (path, value) pairs of a flattening, in its order.
std::vector<std::pair<py::object, py::object>> pairs_of(py::handle flat) {
    std::vector<std::pair<py::object, py::object>> out;
    py::object iter = steal(PyObject_GetIter(flat.ptr()));
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object pair = steal(item);
        out.push_back(unpack_pair(pair));
    }
    if (PyErr_Occurred()) throw_error();
    return out;
}

void append_pair(const State& st, py::handle flat, py::handle path, py::handle value) {
    call_method(flat, st.n_append, py::make_tuple(path, value));
}

py::object flatten(const State& st, py::handle data) { return steal(PyObject_CallOneArg(st.ListDict.ptr(), data.ptr())); }

py::object rebuild(const State& st, py::handle flat) { return call_method(flat, st.n_reconstruct); }

// The key paths of the data's flattening, as a list taken before anything is
// appended to it.
py::object data_paths(const std::vector<std::pair<py::object, py::object>>& pairs) {
    py::object paths = steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (size_t i = 0; i < pairs.size(); ++i) list_fill(paths, static_cast<Py_ssize_t>(i), pairs[i].first);
    return paths;
}

// Appends (path, value) for every place of `path` that the data lacks: the
// concrete paths a wildcard path expands to, or the path itself.
void fill_missing(const State& st, KnownPaths& known, py::handle flat, py::handle path, py::handle value) {
    Elements elems = elements_of(path);
    if (is_dynamic(st, elems)) {
        for_each_in_list(known.missing(elems), [&](const py::object& t) { append_pair(st, flat, t, value); });
    } else if (!known.matched_by_some(elems)) {
        append_pair(st, flat, path, value);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Defaults
// ---------------------------------------------------------------------------

py::object collect_defaults(State& st, View& v) {
    if (is_subclass(v.schema_type, reinterpret_cast<PyObject*>(&PyDict_Type))) {
        if (!has_leaf_of(st, v.schema, st.Default)) return steal(PyDict_New());
        py::object collected = steal(PyObject_CallNoArgs(st.ListDict.ptr()));
        py::object none = py::none();
        for (auto& [path, leaf] : pairs_of(flatten(st, v.schema))) {
            if (is_instance(leaf, st.Default)) append_pair(st, collected, path, call_method(leaf, st.n_validate, none));
        }
        return rebuild(st, collected);
    }
    if (is_subclass(v.schema_type, st.Default)) return call_method(v.schema, st.n_validate, py::none());
    return py::none();
}

namespace {

// Values known to be no mapping.
bool leaf_type(const PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type || t == &PyFloat_Type ||
           t == &PyList_Type || t == &PyTuple_Type || t == &PyBytes_Type || t == &PySet_Type;
}
bool leaf_kind(py::handle value) { return value.is_none() || leaf_type(Py_TYPE(value.ptr())); }

// True when the data's mappings are all plain dicts with plain keys, so
// that its flattening rebuilt is the data itself with the pairs added;
// other mappings and keys need the flattening itself.
bool plain_tree(const State& st, py::handle mapping) {
    RecursionGuard guard(" while reading data");
    HeldPairs<16> nested;
    DictWalk walk(mapping);
    py::object k, v;
    while (walk.next(k, v)) {
        if (!plain_key(k)) return false;
        if (PyDict_CheckExact(v.ptr())) {
            if (PyDict_GET_SIZE(v.ptr()) > 0) nested.push(k.ptr(), v.ptr());
        } else if (!leaf_kind(v) && is_instance(v, st.Mapping)) {
            return false;
        }
    }
    for (size_t i = 0; i < nested.size(); ++i) {
        if (!plain_tree(st, nested.value(i))) return false;
    }
    return true;
}

using Pairs = std::vector<std::pair<py::object, py::object>>;
// Receives each key path a default goes to, with the default; the elements
// are valid for the call only.
using Placing = std::function<void(const Elements&, py::handle)>;

// Hands `place` each pair that applying the defaults `wanted` appends to
// the flattening of plain data, found in the data tree itself; false, with
// nothing handed over, when the data or a default's path needs the general
// flattening.
bool additions_in_tree(State& st, const Pairs& wanted, py::handle data, const Placing& place) {
    if (!PyDict_CheckExact(data.ptr())) return false;
    TreePaths known(st, data);
    std::vector<Elements> paths;
    for (auto& pair : wanted) {
        paths.push_back(elements_of(pair.first));
        if (!known.plain_query(paths.back())) return false;
    }
    if (!plain_tree(st, data)) return false;
    // The searches look at the data as it came: what is placed goes
    // elsewhere and does not take part in them.
    for (size_t i = 0; i < wanted.size(); ++i) {
        const Elements& elems = paths[i];
        py::handle value = wanted[i].second;
        if (is_dynamic(st, elems)) {
            known.missing_each(elems, [&](const Elements& t) { place(t, value); });
        } else if (!known.matched_by_some(elems)) {
            place(elems, value);
        }
    }
    return true;
}

// The same additions as a plan over the data's own dicts, which are never
// changed: each dict that gains keys is named by the keys leading to it.
// Keys absent from the data lead into dicts made here, filled in place.
class PlanBuilder {
public:
    PlanBuilder(State& st, py::handle data) : st_(st), data_(borrow(data)), plans_(std::make_unique<FillPlans>()) {}

    // As the rebuilt flattening places an appended pair: through new dicts
    // for missing keys and copies of placed mappings, the value set unless the place holds one already;
    // nothing when the path runs through a value that is not a mapping.
    void place(const Elements& keys, py::handle value) {
        const size_t n = keys.size();
        if (n == 0) return;
        FillPlan* node = &plans_->root();
        py::object source = data_;  // the data's dict here, while the path stays in the data
        py::object made;            // else the dict made here that the path is in
        // Paths come in runs that share their start (the keys of one dict
        // after another): the steps of the previous path are taken again
        // where its keys are the same objects.  A step, once taken, always
        // leads to the same place, as nothing placed since changes it.
        size_t i = 0;
        while (i + 1 < n && i < steps_.size() && steps_[i].key.ptr() == keys[i].ptr()) {
            node = steps_[i].node;
            source = steps_[i].source;
            made = steps_[i].made;
            ++i;
        }
        steps_.resize(i);
        for (; i + 1 < n; ++i) {
            py::handle key = keys[i];
            if (!made) {
                py::object found = dict_lookup(source, key);
                if (found) {
                    // Plain data: a value here is a dict or no mapping at all.
                    if (!PyDict_CheckExact(found.ptr())) return;
                    node = node->child_for(key, *plans_);
                    source = std::move(found);
                    steps_.push_back({borrow(key), node, source, made});
                    continue;
                }
                Py_ssize_t at = node->added_at(key);
                if (at < 0) {
                    made = new_dict();
                    node->add(key, made);
                } else {
                    made = extendable(node->added[static_cast<size_t>(at)].second);
                    if (!made) return;
                }
            } else {
                py::object found = dict_lookup(made, key);
                if (!found) {
                    py::object child = new_dict();
                    if (PyDict_SetItem(made.ptr(), key.ptr(), child.ptr()) < 0) throw_error();
                    made = child;
                } else {
                    py::object slot = found;
                    py::object child = extendable(slot);
                    if (!child) return;
                    if (child.ptr() != found.ptr() && PyDict_SetItem(made.ptr(), key.ptr(), child.ptr()) < 0) {
                        throw_error();
                    }
                    made = child;
                }
            }
            steps_.push_back({borrow(key), node, source, made});
        }
        py::handle last = keys[n - 1];
        if (made) {
            dict_setdefault(made, last, value);
            return;
        }
        int present = PyDict_Contains(source.ptr(), last.ptr());
        if (present < 0) throw_error();
        if (!present && node->added_at(last) < 0) node->add(last, borrow(value));
    }

    std::unique_ptr<FillPlans> take() { return std::move(plans_); }

private:
    py::object new_dict() {
        py::object d = steal(PyDict_New());
        made_.insert(d.ptr());
        return d;
    }
    // The dict a path continues into from a value placed earlier: a dict
    // made here as it is, a mapping in a copy that takes its place (the
    // slot is updated), nothing for another value.
    py::object extendable(py::object& slot) {
        if (made_.count(slot.ptr())) return slot;
        if (!PyDict_Check(slot.ptr()) && !is_instance(slot, st_.Mapping)) return {};
        py::object copy = new_dict();
        if (PyDict_Merge(copy.ptr(), slot.ptr(), 1) < 0) throw_error();
        slot = copy;
        return copy;
    }

    State& st_;
    py::object data_;
    std::unique_ptr<FillPlans> plans_;
    // The dicts made here, each held by the plan, so its address stays its own.
    std::unordered_set<PyObject*> made_;
    // Where each key of the previous path led (its key held, so that its
    // address stays its own).
    struct Step {
        py::object key;
        FillPlan* node;
        py::object source, made;
    };
    std::vector<Step> steps_;
};

// Defaults added to plain data in the data tree itself: the plan filled in,
// which copies only the dicts that gain keys and those on the way to them;
// empty when the data or a default's path needs the general flattening.
py::object defaults_in_tree(State& st, const Pairs& wanted, py::handle data) {
    PlanBuilder plan(st, data);
    if (!additions_in_tree(st, wanted, data,
                           [&](const Elements& keys, py::handle value) { plan.place(keys, value); })) {
        return {};
    }
    return plan.take()->root().filled(data);
}

}  // namespace

namespace {

// Keys of plain data and of default paths compare without caller code; an
// identical object is the common case (the data's own key).
bool same_key(py::handle a, py::handle b) {
    if (a.ptr() == b.ptr()) return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr())) return same_text(a.ptr(), b.ptr());
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

constexpr size_t kScanned = 8;  // children found by a scan up to this many; by a table beyond

}  // namespace

FillPlan* FillPlan::child_for(py::handle key, FillPlans& plans) {
    if (const FillPlan* found = child(key)) return const_cast<FillPlan*>(found);
    children.push_back({borrow(key), plans.make()});
    if (children.size() > kScanned) {
        if (!child_index) {
            child_index = steal(PyDict_New());
            for (size_t i = 0; i + 1 < children.size(); ++i) index_child(i);
        }
        index_child(children.size() - 1);
    }
    return children[children.size() - 1].second;
}

void FillPlan::index_child(size_t i) {
    py::object at = steal(PyLong_FromSize_t(i));
    if (PyDict_SetItem(child_index.ptr(), children[i].first.ptr(), at.ptr()) < 0) throw_error();
}

const FillPlan* FillPlan::child(py::handle key) const {
    if (child_index) {
        py::object found = dict_lookup(child_index, key);
        return found ? children[PyLong_AsSize_t(found.ptr())].second : nullptr;
    }
    for (auto& [k, plan] : children) {
        if (same_key(k, key)) return plan;
    }
    return nullptr;
}

Py_ssize_t FillPlan::added_at(py::handle key) const {
    for (size_t i = 0; i < added.size(); ++i) {
        if (same_key(added[i].first, key)) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

void FillPlan::add(py::handle key, py::object value) { added.push_back({borrow(key), std::move(value)}); }

py::object FillPlan::filled(py::handle source) const {
    RecursionGuard guard(" while adding defaults");
    py::object copy = steal(PyDict_Copy(source.ptr()));
    for (auto& [key, plan] : children) {
        py::object inner = dict_lookup(copy, key);
        if (!inner || !PyDict_CheckExact(inner.ptr())) continue;
        py::object child = plan->filled(inner);
        if (PyDict_SetItem(copy.ptr(), key.ptr(), child.ptr()) < 0) throw_error();
    }
    for (auto& [key, value] : added) {
        dict_setdefault(copy, key, value);
    }
    return copy;
}

// ---------------------------------------------------------------------------
// Defaults placed by the walk
// ---------------------------------------------------------------------------

const DefaultsAt* DefaultsAt::child(py::handle key) const {
    if (PyUnicode_CheckExact(key.ptr())) {
        for (const Static& s : statics) {
            if (same_text(s.key.ptr(), key.ptr())) return s.below;
        }
    }
    return any;
}

const DefaultsAt* DefaultsAt::compared(py::handle key) const {
    for (const Static& s : statics) {
        int r = PyObject_RichCompareBool(s.key.ptr(), key.ptr(), Py_EQ);
        if (r < 0) throw_error();
        if (r) return s.below;
    }
    return any;
}

py::object DefaultsAt::made() const {
    RecursionGuard guard(" while adding defaults");
    py::object out = steal(PyDict_New());
    for (const Static& s : statics) {
        if (!placed(s)) continue;
        py::object value = s.below ? s.below->made() : s.value;
        if (PyDict_SetItem(out.ptr(), s.key.ptr(), value.ptr()) < 0) throw_error();
    }
    return out;
}

py::object DefaultsAt::filled(py::handle source) const {
    RecursionGuard guard(" while adding defaults");
    py::object copy = steal(PyDict_Copy(source.ptr()));
    if (deeper) {
        std::vector<std::pair<py::object, py::object>> inner;
        for_each_dict_item(copy, [&](const py::object& k, const py::object& v) {
            if (PyDict_CheckExact(v.ptr())) inner.emplace_back(k, v);
        });
        for (auto& [k, v] : inner) {
            const DefaultsAt* below = child(k);
            if (!below) continue;
            py::object value = below->filled(v);
            if (PyDict_SetItem(copy.ptr(), k.ptr(), value.ptr()) < 0) throw_error();
        }
    }
    for (const Static& s : statics) {
        if (!placed(s)) continue;
        int present = PyDict_Contains(copy.ptr(), s.key.ptr());
        if (present < 0) throw_error();
        if (present) continue;
        py::object value = s.below ? s.below->made() : s.value;
        if (PyDict_SetItem(copy.ptr(), s.key.ptr(), value.ptr()) < 0) throw_error();
    }
    return copy;
}

namespace {

bool mark_makes(DefaultsAt* at) {
    RecursionGuard guard(" while reading a schema");
    if (at->any) mark_makes(at->any);
    for (auto& s : at->statics) {
        if (!s.below || mark_makes(s.below)) at->makes = true;
    }
    return at->makes;
}

// The defaults by place, when each path is text keys and wildcards that end
// in a text key, and no dict of the schema has both a wildcard and a text key
// on the way to defaults: then a dict's own keys decide what it gains.
// Null otherwise.
std::unique_ptr<DefaultsTree> defaults_by_place(const State& st, const Pairs& wanted) {
    auto tree = std::make_unique<DefaultsTree>();
    auto find = [](DefaultsAt* at, py::handle key) -> DefaultsAt::Static* {
        for (auto& s : at->statics) {
            if (same_text(s.key.ptr(), key.ptr())) return &s;
        }
        return nullptr;
    };
    for (auto& [path, value] : wanted) {
        Elements keys = elements_of(path);
        if (keys.empty()) return nullptr;
        DefaultsAt* at = &tree->root();
        for (size_t i = 0; i + 1 < keys.size(); ++i) {
            py::handle key = keys[i];
            if (PyUnicode_CheckExact(key.ptr())) {
                if (at->any) return nullptr;
                DefaultsAt::Static* s = find(at, key);
                if (!s) {
                    at->statics.push_back({borrow(key), py::object(), tree->make()});
                    s = &at->statics.back();
                } else if (!s->below) {
                    return nullptr;
                }
                at->deeper = true;
                at = s->below;
            } else if (is_instance(key, st.Any)) {
                if (!at->statics.empty() || (at->any && at->any_key.ptr() != key.ptr())) return nullptr;
                if (!at->any) {
                    at->any_key = borrow(key);
                    at->any = tree->make();
                }
                at->deeper = true;
                at = at->any;
            } else {
                return nullptr;
            }
        }
        py::handle last = keys.back();
        if (!PyUnicode_CheckExact(last.ptr()) || at->any || find(at, last)) return nullptr;
        at->statics.push_back({borrow(last), value, nullptr});
    }
    mark_makes(&tree->root());
    return tree;
}

// Where a wildcard's parent holds no dict with keys: the data's wildcard
// keys there are none.  False when others had some.
bool keyless(DefaultsAt* at) {
    RecursionGuard guard(" while reading data");
    if (at->any) {
        if (at->seen > 0) return false;
        at->seen = 0;
    }
    for (auto& s : at->statics) {
        if (s.below && !keyless(s.below)) return false;
    }
    return true;
}

// Deeper data is left to the plan, whose walks guard their recursion: the
// confirmation, run once per dict of the data, keeps to a bound of its own.
constexpr int kConfirmedDepth = 64;

// True when the defaults go into the data dict by dict as the flattening
// would place them: the data is plain (as plain_tree reads it); no data key
// on the way to defaults reads, as a pattern, like another text key of the
// schema (or like itself only through pattern characters); and the dicts
// under each wildcard's parent all hold the same keys, since the expansion
// gives every one of them the keys found under any of them.  `at` is null
// off the defaults' paths.  No validator has run yet, so whatever this
// finds, the route is chosen before the first one runs.
bool confirm(const State& st, py::handle mapping, DefaultsAt* at, int depth = 0) {
    if (depth > kConfirmedDepth) return false;
    bool compare = false;
    if (at && at->any) {
        const Py_ssize_t size = PyDict_GET_SIZE(mapping.ptr());
        if (at->seen < 0) {
            at->seen = size;
            at->reference = borrow(mapping);
        } else if (at->seen != size) {
            return false;
        } else {
            compare = size > 0 && at->reference.ptr() != mapping.ptr();
        }
    }
    // The nested dicts, held, with what goes below each.
    SmallVec<std::pair<py::object, DefaultsAt*>, 16> nested;
    DictWalk walk(mapping);
    py::object k, v;
    while (walk.next(k, v)) {
        if (!plain_key(k)) return false;
        DefaultsAt* below = nullptr;
        if (at) {
            if (compare) {
                int known = PyDict_Contains(at->reference.ptr(), k.ptr());
                if (known < 0) throw_error();
                if (!known) return false;
            }
            if (!at->statics.empty()) {
                if (PyUnicode_CheckExact(k.ptr())) {
                    bool known = false;
                    for (auto& [key, to] : at->cleared) {
                        if (key.ptr() != k.ptr()) continue;
                        below = to;
                        known = true;
                        break;
                    }
                    if (!known) {
                        for (auto& s : at->statics) {
                            int r = text_key_matches(k, s.key);
                            if (r < 0) return false;
                            if (r == 0) continue;
                            if (!same_text(s.key.ptr(), k.ptr())) return false;
                            below = s.below;
                        }
                        if (at->cleared.size() < DefaultsAt::kCleared) at->cleared.push_back({k, below});
                    }
                }
            } else {
                below = at->any;
            }
        }
        if (PyDict_CheckExact(v.ptr())) {
            if (PyDict_GET_SIZE(v.ptr()) > 0) {
                nested.push_back({v, below});
            } else if (below && !keyless(below)) {
                return false;
            }
        } else if (!leaf_kind(v) && is_instance(v, st.Mapping)) {
            return false;
        }
    }
    if (at) {
        for (auto& s : at->statics) {
            if (!s.below) continue;
            int present = PyDict_Contains(mapping.ptr(), s.key.ptr());
            if (present < 0) throw_error();
            if (!present && !keyless(s.below)) return false;
        }
    }
    for (auto& [inner, below] : nested) {
        if (!confirm(st, inner, below, depth + 1)) return false;
    }
    return true;
}

// The defaults by place for this data, or null where the plan is needed.
std::unique_ptr<DefaultsTree> placed_in_walk(const State& st, const Pairs& wanted, py::handle data) {
    if (!PyDict_CheckExact(data.ptr())) return nullptr;
    auto tree = defaults_by_place(st, wanted);
    if (!tree || !confirm(st, data, &tree->root())) return nullptr;
    return tree;
}

}  // namespace

namespace {

py::object defaults_added(State& st, const Pairs& wanted, py::handle data) {
    if (py::object placed = defaults_in_tree(st, wanted, data)) return placed;
    py::object flat = flatten(st, data);
    KnownPaths known(st, data_paths(pairs_of(flat)));
    for (auto& [path, value] : wanted) fill_missing(st, known, flat, path, value);
    return rebuild(st, flat);
}

bool no_defaults(py::handle defaults) { return !PyDict_Check(defaults.ptr()) || PyDict_GET_SIZE(defaults.ptr()) == 0; }

py::object apply_fallback_with(State& st, py::handle fallbacks, py::handle data);

}  // namespace

py::object apply_defaults(State& st, View& v, py::handle data) {
    py::object defaults = v.self ? call_method(v.self, st.n_collect_defaults) : collect_defaults(st, v);
    if (data.is_none()) return defaults;
    if (no_defaults(defaults)) return borrow(data);
    return defaults_added(st, pairs_of(flatten(st, defaults)), data);
}

Prepared prepare_top(State& st, View& v, py::handle data) {
    py::object defaults = collect_defaults(st, v);
    Prepared out;
    if (data.is_none()) {
        out.data = defaults;
    } else if (no_defaults(defaults)) {
        out.data = borrow(data);
    } else {
        Pairs wanted = pairs_of(flatten(st, defaults));
        py::object fallbacks = collect_fallbacks(st, v);
        if (!truth(fallbacks)) {
            if (auto tree = placed_in_walk(st, wanted, data)) {
                out.data = borrow(data);
                out.tree = std::move(tree);
                return out;
            }
            PlanBuilder plan(st, data);
            if (additions_in_tree(st, wanted, data,
                                  [&](const Elements& keys, py::handle value) { plan.place(keys, value); })) {
                out.data = borrow(data);
                out.plan = plan.take();
                return out;
            }
        }
        out.data = apply_fallback_with(st, fallbacks, defaults_added(st, wanted, data));
        return out;
    }
    out.data = apply_fallback_with(st, collect_fallbacks(st, v), out.data);
    return out;
}

// ---------------------------------------------------------------------------
// Fallbacks
// ---------------------------------------------------------------------------

namespace {

py::object set_of(py::handle items) { return steal(PySet_New(items.ptr())); }

Py_ssize_t index_in(py::handle list, py::handle item) {
    py::object name = py::str("index");
    py::object at = steal(PyObject_CallMethodOneArg(list.ptr(), name.ptr(), item.ptr()));
    Py_ssize_t i = PyLong_AsSsize_t(at.ptr());
    if (i == -1 && PyErr_Occurred()) throw_error();
    return i;
}

// Makes every chain that names the place of another Fallback name that
// one's target instead, until no chain names a Fallback's place.
void collapse_chains(const State& st, py::handle fallbacks) {
    for (;;) {
        auto pairs = pairs_of(fallbacks);
        py::list paths, objects, chains;
        for (auto& [path, obj] : pairs) {
            paths.append(path);
            objects.append(obj);
            chains.append(get_attr(obj, st.n_fallback));
        }
        py::object common = steal(PyNumber_And(set_of(paths).ptr(), set_of(chains).ptr()));
        if (PySet_GET_SIZE(common.ptr()) == 0) return;
        for_each_in_list(objects, [&](const py::object& f) {
            py::object chain = get_attr(f, st.n_fallback);
            int named = PySequence_Contains(paths.ptr(), chain.ptr());
            if (named < 0) throw_error();
            if (!named) return;
            py::object target = list_item(objects, index_in(paths, chain));
            py::object target_chain = get_attr(target, st.n_fallback);
            py::object same = steal(PyObject_RichCompare(chain.ptr(), target_chain.ptr(), Py_EQ));
            if (truth(same)) {
                py::object own_path = list_item(paths, index_in(objects, f));
                raise(steal(PyObject_CallFunctionObjArgs(st.SchemaFallbackLoopError.ptr(), chain.ptr(),
                                                         own_path.ptr(), nullptr)));
            }
            set_attr(f, st.n_fallback, target_chain);
        });
    }
}

}  // namespace

py::object collect_fallbacks(State& st, View& v) {
    if (is_subclass(v.schema_type, reinterpret_cast<PyObject*>(&PyDict_Type))) {
        if (!has_leaf_of(st, v.schema, st.Fallback)) return steal(PyDict_New());
        py::object fallbacks = steal(PyObject_CallNoArgs(st.ListDict.ptr()));
        for (auto& [path, leaf] : pairs_of(flatten(st, v.schema))) {
            if (!is_instance(leaf, st.Fallback)) continue;
            py::object chain = get_attr(leaf, st.n_fallback);
            py::object own = steal(PySequence_Tuple(path.ptr()));
            py::object same = steal(PyObject_RichCompare(chain.ptr(), own.ptr(), Py_EQ));
            if (truth(same)) {
                raise(steal(PyObject_CallFunctionObjArgs(st.SchemaFallbackLoopError.ptr(), chain.ptr(), path.ptr(),
                                                         nullptr)));
            }
            append_pair(st, fallbacks, path, leaf);
        }
        collapse_chains(st, fallbacks);
        return rebuild(st, fallbacks);
    }
    if (is_subclass(v.schema_type, st.Fallback)) return borrow(v.schema);
    return py::none();
}

namespace {

py::object apply_fallback_with(State& st, py::handle fallbacks, py::handle data) {
    if (!truth(fallbacks)) return borrow(data);

    auto wanted = pairs_of(flatten(st, fallbacks));
    py::object flat = flatten(st, data);
    auto have = pairs_of(flat);
    py::object paths = data_paths(have);
    KnownPaths known(st, paths);
    for (auto& [path, fallback] : wanted) {
        py::object chain = get_attr(fallback, st.n_fallback);
        Py_ssize_t at = known.index(chain);
        if (at < 0) {
            // The list's own lookup gives the error this one is raised
            // while handling.
            py::object index_name = py::str("index");
            PyObject* r = PyObject_CallMethodOneArg(paths.ptr(), index_name.ptr(), chain.ptr());
            if (r) {
                at = PyLong_AsSsize_t(steal(r).ptr());
            } else {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw_error();
                py::object lookup_error = take_error();
                py::object err = steal(PyObject_CallFunctionObjArgs(st.SchemaFallbackError.ptr(), chain.ptr(),
                                                                    rebuild(st, flat).ptr(), nullptr));
                raise_with_context(err, lookup_error);
            }
        }
        py::object pair = steal(PySequence_GetItem(flat.ptr(), at));
        py::object value = steal(PySequence_GetItem(pair.ptr(), 1));
        fill_missing(st, known, flat, path, value);
    }
    return rebuild(st, flat);
}

}  // namespace

py::object apply_fallback(State& st, View& v, py::handle data) {
    py::object fallbacks = v.self ? call_method(v.self, st.n_collect_fallbacks) : collect_fallbacks(st, v);
    return apply_fallback_with(st, fallbacks, data);
}

}  // namespace vandra::shapecheck
