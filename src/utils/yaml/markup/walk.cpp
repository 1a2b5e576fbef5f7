// The tree walk and the string resolution loop.
#include "utils/yaml/markup/markup.hpp"

#include <algorithm>
#include <unordered_set>

namespace vandra::markup {

// ---------------------------------------------------------------------------
// Index paths
// ---------------------------------------------------------------------------

IndexPath IndexPath::given(py::handle index) {
    IndexPath p;
    if (PyList_CheckExact(index.ptr())) {
        p.base_ = steal(PyList_GetSlice(index.ptr(), 0, PyList_GET_SIZE(index.ptr())));
    } else {
        p.base_ = borrow(index);
        p.lazy_ = false;
    }
    return p;
}

IndexPath IndexPath::child(py::handle key) const {
    IndexPath p;
    if (!lazy_) {
        py::object tail = steal(PyList_New(1));
        list_fill(tail, 0, key);
        p.base_ = steal(PyNumber_Add(list().ptr(), tail.ptr()));
        p.lazy_ = false;
        return p;
    }
    p.parent_ = this;
    p.key_ = key;
    p.depth_ = depth_ + 1;
    return p;
}

IndexPath IndexPath::child(Py_ssize_t position) const {
    if (!lazy_) {
        py::object key = steal(PyLong_FromSsize_t(position));
        return child(key);  // eager: `key` is copied into the new path
    }
    IndexPath p;
    p.parent_ = this;
    p.position_ = position;
    p.depth_ = depth_ + 1;
    return p;
}

std::vector<py::object> IndexPath::elements() const {
    if (!lazy_) {
        std::vector<py::object> out;
        py::object it = steal(PyObject_GetIter(list().ptr()));
        while (PyObject* item = PyIter_Next(it.ptr())) out.push_back(steal(item));
        if (PyErr_Occurred()) throw_error();
        return out;
    }
    const IndexPath* root = this;
    while (root->parent_) root = root->parent_;
    // The root's list is the path's own copy: no caller code changes it.
    Py_ssize_t n_base = PyList_GET_SIZE(root->base_.ptr());
    std::vector<py::object> out(static_cast<size_t>(n_base + depth_));
    for_each_in_list(root->base_, [&](const py::object& item, Py_ssize_t i) { out[i] = item; });
    Py_ssize_t at = n_base + depth_;
    for (const IndexPath* p = this; p->parent_; p = p->parent_) {
        --at;
        out[at] = p->key_ ? borrow(p->key_) : steal(PyLong_FromSsize_t(p->position_));
    }
    return out;
}

py::object IndexPath::list() const {
    if (!lazy_) return base_;
    if (!parent_) return steal(PyList_GetSlice(base_.ptr(), 0, PyList_GET_SIZE(base_.ptr())));
    std::vector<py::object> items = elements();
    py::object out = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) list_fill(out, static_cast<Py_ssize_t>(i), items[i]);
    return out;
}

py::object IndexPath::dotted(const State& st) const { return dotted_index(st, list()); }

// ---------------------------------------------------------------------------
// Looking up names at the moment of use
// ---------------------------------------------------------------------------

// Out of line: it runs once per class and walk, and the check around it
// runs at every node.
[[gnu::noinline]] void Walk::learn_own() {
    // Held, so that the class compared with at the next node is still this
    // one and not a new class made where a freed one was.
    own_type = type_of(self);
    uint32_t mask = 0;
    for (int f = 0; f < N_FN; ++f) {
        if (type_keeps(own_type, st.fn_name[f], st.fn[f])) mask |= 1u << f;
    }
    // The lookups give the class a version tag when it has none yet.
    own_tag = reinterpret_cast<PyTypeObject*>(own_type.ptr())->tp_version_tag;
    own_mask = mask;
}

bool Walk::own(Fn which) {
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    if (Py_TYPE(self.ptr()) != reinterpret_cast<PyTypeObject*>(own_type.ptr()) ||
        Py_TYPE(self.ptr())->tp_version_tag != own_tag || own_tag == 0) {
        learn_own();
    }
    if (!(own_mask & (1u << which))) return false;
    // An instance attribute of that name would be found first.
    PyObject* dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    py::object owned = steal(dict);
    if (!PyDict_Check(dict)) return false;
    int has = PyDict_Contains(dict, st.fn_name[which].ptr());
    if (has < 0) throw_error();
    return has == 0;
}

namespace {

// A name of a namespace dict, or an empty object when it is missing there.
py::object entry(PyObject* dict, py::handle name) { return dict_lookup(dict, name); }

// Every namespace the snapshot reads is watched, or there is no snapshot.
// The processor's own attributes are not among them: a store into an
// instance's attributes need not reach the watchers of its dict.
bool take_snapshot(Walk& w, Snapshot& snap) {
    const State& st = w.st;
    PyObject* globals = PyModule_GetDict(st.module);
    PyObject* modules = PyImport_GetModuleDict();
    if (!watch_dict(globals) || !watch_dict(modules)) return false;
    for (int p = 0; p < N_PAT; ++p) snap.pattern[p] = entry(globals, st.pat_name[p]);
    snap.secret = entry(globals, st.n_SecretString);
    snap.mapping = entry(globals, st.n_MutableMapping);
    snap.iterable = entry(globals, st.n_Iterable);
    py::object typing = entry(globals, st.n_typing);
    if (typing && PyModule_CheckExact(typing.ptr())) {
        PyObject* typing_dict = PyModule_GetDict(typing.ptr());
        if (!watch_dict(typing_dict)) return false;
        py::object hashable = entry(typing_dict, st.n_Hashable);
        snap.hashable_orig = hashable && hashable.ptr() == st.hashable_orig.ptr();
    }
    py::object cred_module = entry(modules, st.n_credentials_module);
    if (cred_module && PyModule_CheckExact(cred_module.ptr())) {
        PyObject* cred_dict = PyModule_GetDict(cred_module.ptr());
        if (!watch_dict(cred_dict)) return false;
        snap.cred = entry(cred_dict, st.n_Credentials);
    }
    return true;
}

}  // namespace

const Snapshot* Walk::names() {
    const uint64_t now = namespace_generation();
    if (snapshot.valid && snapshot.generation == now) return &snapshot;
    snapshot.clear();
    if (!take_snapshot(*this, snapshot)) {
        snapshot.clear();
        return nullptr;
    }
    // A lookup above may itself have changed a namespace.
    if (namespace_generation() != now) return nullptr;
    snapshot.valid = true;
    snapshot.generation = now;
    return &snapshot;
}

py::object call_with_locations(const State& st, py::handle fn, std::initializer_list<py::handle> args,
                               py::handle locations) {
    PyObject* argv[8];
    argv[0] = nullptr;
    size_t n = 0;
    for (py::handle a : args) argv[1 + n++] = a.ptr();
    argv[1 + n] = locations.ptr();
    return steal(PyObject_Vectorcall(fn.ptr(), argv + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, st.kw_locations.ptr()));
}

py::object call_method_locations(const Walk& w, Fn which, py::handle data, const IndexPath& index) {
    py::object index_list = index.list();
    PyObject* argv[] = {w.self.ptr(), data.ptr(), index_list.ptr(), w.locations.ptr()};
    return steal(PyObject_VectorcallMethod(w.st.fn_name[which].ptr(), argv, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           w.st.kw_locations.ptr()));
}

WalkBudget* find_budget(const State& st, py::handle self) {
    for (auto it = st.budgets.rbegin(); it != st.budgets.rend(); ++it) {
        if ((*it)->self == self.ptr()) return *it;
    }
    return nullptr;
}

BudgetScope::BudgetScope(State& st, py::handle self, py::handle data, bool fresh) : st_(st) {
    if (!fresh) active_ = find_budget(st, self);
    if (active_) return;
    own_.emplace(self, data);
    active_ = &*own_;
    st.budgets.push_back(active_);
}

BudgetScope::~BudgetScope() {
    if (!own_) return;
    // Entries of other threads may have started meanwhile.
    for (auto it = st_.budgets.end(); it != st_.budgets.begin();) {
        if (*--it == active_) {
            st_.budgets.erase(it);
            break;
        }
    }
}

py::object recurse_via_self(Walk& w, py::handle data, const IndexPath& index) {
    if (w.own(F_RECURSE)) return recurse(w, data, index);
    return call_method_locations(w, F_RECURSE, data, index);
}

py::object seek(const State& st, Pat pat, py::handle data) {
    py::object pattern = module_global(st.module, st.pat_name[pat]);
    // Our own pattern cannot match a text without its literal part, and
    // most texts of a datafile hold no markup at all.
    if (pattern.ptr() == st.pat_orig[pat].ptr() && PyUnicode_Check(data.ptr())) {
        Py_ssize_t at = PyUnicode_Find(data.ptr(), st.pat_needle[pat].ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw_error();
        if (at == -1) return py::none();
    }
    return call_method(pattern, st.n_search, data);
}

py::object seek(Walk& w, Pat pat, py::handle data) {
    const Snapshot* known = w.names();
    if (!known || !known->pattern[pat]) return seek(w.st, pat, data);
    py::handle pattern = known->pattern[pat];
    if (pattern.ptr() == w.st.pat_orig[pat].ptr() && PyUnicode_Check(data.ptr())) {
        Py_ssize_t at = PyUnicode_Find(data.ptr(), w.st.pat_needle[pat].ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (at == -2) throw_error();
        if (at == -1) return py::none();
    }
    return call_method(pattern, w.st.n_search, data);
}

// ---------------------------------------------------------------------------
// _recurse
// ---------------------------------------------------------------------------

namespace {

py::object import_credentials_class(Walk& w);

// from vandra.topology.credentials import Credentials, as the statement
// does it: the loaded module when there is one, else a real import.
[[gnu::noinline]] py::object import_credentials_class(Walk& w) {
    const State& st = w.st;
    py::object module = dict_lookup(PyImport_GetModuleDict(), st.n_credentials_module);
    if (module && !module.is_none()) {
        if (module.ptr() == w.cred_module.ptr() && PyModule_CheckExact(module.ptr())) {
            // A module's attribute is its namespace entry: no descriptor of
            // the module type shadows that name.
            py::object cls = dict_lookup(PyModule_GetDict(module.ptr()), st.n_Credentials);
            if (cls && cls.ptr() == w.cred_class.ptr()) return w.cred_class;
        }
    } else {
        py::object fromlist = py::make_tuple(st.n_Credentials);
        module = steal(PyImport_ImportModuleLevelObject(st.n_credentials_module.ptr(), nullptr, nullptr,
                                                        fromlist.ptr(), 0));
    }
    py::object cls = getattr_opt(module, st.n_Credentials);
    if (!cls) {
        PyErr_Format(PyExc_ImportError, "cannot import name 'Credentials' from '%U'", st.n_credentials_module.ptr());
        throw_error();
    }
    w.cred_module = module;
    w.cred_class = cls;
    return cls;
}

py::object credentials_class(Walk& w) {
    if (const Snapshot* known = w.names(); known && known->cred) return known->cred;
    return import_credentials_class(w);
}

}  // namespace

int builtin_slot(PyTypeObject* t) {
    if (t == &PyUnicode_Type) return 0;
    if (t == &PyDict_Type) return 1;
    if (t == &PyList_Type) return 2;
    if (t == &PyLong_Type) return 3;
    if (t == &PyFloat_Type) return 4;
    if (t == &PyBool_Type) return 5;
    if (t == Py_TYPE(Py_None)) return 6;
    if (t == &PyTuple_Type) return 7;
    if (t == &PyBytes_Type) return 8;
    if (t == &PyByteArray_Type) return 9;
    return -1;
}

TypeAnswers& Walk::answers() {
    TypeAnswers& a = st.answers;
    if (!answers_checked) {
        py::object token = call(st.get_cache_token);
        if (!a.token || !equals(token, a.token)) a.reset(token);
        answers_checked = true;
    }
    return a;
}

bool is_container(Walk& w, py::handle obj) {
    const Snapshot* names = w.names();
    py::object mapping = names && names->mapping ? py::object(names->mapping) : w.global(w.st.n_MutableMapping);
    py::object iterable = names && names->iterable ? py::object(names->iterable) : w.global(w.st.n_Iterable);
    int slot = builtin_slot(Py_TYPE(obj.ptr()));
    if (slot < 0) return is_instance(obj, mapping) || is_instance(obj, iterable);
    TypeAnswers& a = w.answers();
    if (a.seen_container_mapping.ptr() != mapping.ptr() || a.seen_container_iterable.ptr() != iterable.ptr()) {
        a.containers.fill(-1);
        a.seen_container_mapping = mapping;
        a.seen_container_iterable = iterable;
    }
    int8_t& known = a.containers[slot];
    if (known < 0) known = (is_instance(obj, mapping) || is_instance(obj, iterable)) ? 1 : 0;
    return known == 1;
}

namespace {

Kind classify_generic(py::handle data, py::handle cred, py::handle secret, py::handle mapping, py::handle iterable) {
    if (is_instance(data, cred) || is_instance(data, secret)) return Kind::keep;
    if (PyUnicode_Check(data.ptr())) return Kind::text;
    if (is_instance(data, mapping)) return Kind::mapping;
    // Bytes are values, not sequences of small numbers.
    if (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) return Kind::leaf;
    if (is_instance(data, iterable)) return Kind::iterable;
    return Kind::leaf;
}

Kind classify(Walk& w, py::handle data, py::handle cred) {
    const Snapshot* names = w.names();
    py::object secret = names && names->secret ? py::object(names->secret) : w.global(w.st.n_SecretString);
    py::object mapping = names && names->mapping ? py::object(names->mapping) : w.global(w.st.n_MutableMapping);
    py::object iterable = names && names->iterable ? py::object(names->iterable) : w.global(w.st.n_Iterable);
    int slot = builtin_slot(Py_TYPE(data.ptr()));
    if (slot < 0) return classify_generic(data, cred, secret, mapping, iterable);
    TypeAnswers& a = w.answers();
    if (a.seen_cred.ptr() != cred.ptr() || a.seen_secret.ptr() != secret.ptr() ||
        a.seen_mapping.ptr() != mapping.ptr() || a.seen_iterable.ptr() != iterable.ptr()) {
        a.kinds.fill(Kind::unknown);
        a.seen_cred = borrow(cred);
        a.seen_secret = secret;
        a.seen_mapping = mapping;
        a.seen_iterable = iterable;
    }
    Kind& known = a.kinds[slot];
    if (known == Kind::unknown) known = classify_generic(data, cred, secret, mapping, iterable);
    return known;
}

// True when the nesting of built-in containers in `data` goes deeper than
// `limit`: the interpreter's own text of such data recurses as deep, and may
// run out of stack where the walk has just run out of depth.  Measured
// without recursion.
bool nested_deeper_than(py::handle data, Py_ssize_t limit) {
    std::vector<std::pair<py::object, Py_ssize_t>> todo;
    todo.emplace_back(borrow(data), 0);
    while (!todo.empty()) {
        auto [node, depth] = std::move(todo.back());
        todo.pop_back();
        if (depth > limit) return true;
        auto push = [&, depth = depth](const py::object& item) { todo.emplace_back(item, depth + 1); };
        if (PyList_CheckExact(node.ptr()) || PyTuple_CheckExact(node.ptr())) {
            for_each_in(node, push);
        } else if (PyDict_CheckExact(node.ptr())) {
            for_each_dict_item(node, [&](const py::object&, const py::object& value) { push(value); });
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The walk's budget
// ---------------------------------------------------------------------------

// The distinct containers reachable from the roots, through the built-in
// containers the walk reads as such; zero when a container of another kind
// is among them (its content cannot be counted without running its code,
// and a one-shot iterable would be spent by it), which leaves the walk
// unbounded.
[[gnu::cold]] size_t count_containers(Walk& w, const std::vector<py::object>& roots) {
    std::unordered_set<PyObject*> seen;
    std::vector<py::object> todo(roots.begin(), roots.end());
    bool countable = true;
    auto push = [&](const py::object& item) {
        PyObject* o = item.ptr();
        if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None || PyBytes_Check(o)) return;
        todo.push_back(item);
    };
    while (!todo.empty() && countable) {
        py::object node = std::move(todo.back());
        todo.pop_back();
        PyObject* o = node.ptr();
        if (PyDict_Check(o)) {
            if (seen.insert(o).second) {
                for_each_dict_item(node, [&](const py::object&, const py::object& value) { push(value); });
            }
        } else if (PyList_Check(o)) {
            if (seen.insert(o).second) for_each_in_list(node, push);
        } else if (PyTuple_Check(o)) {
            if (seen.insert(o).second) for_each_in_tuple(node, push);
        } else if (!PyUnicode_Check(o) && !PyBytes_Check(o) && !PyByteArray_Check(o) && is_container(w, node)) {
            countable = false;
        }
    }
    return countable ? seen.size() : 0;
}

// Past the limit: the data is counted (again, when actioners have given the
// walk more since), and the walk ends when it has gone past its multiple.
[[gnu::noinline, gnu::cold]] void over_budget(Walk& w, const IndexPath& index) {
    WalkBudget& b = *w.budget;
    if (b.counted_roots < b.roots.size()) {
        b.counted_roots = b.roots.size();
        b.distinct = count_containers(w, b.roots);
        b.limit = b.distinct ? WalkBudget::FLOOR + WalkBudget::PER_CONTAINER * b.distinct : SIZE_MAX;
        if (b.visited <= b.limit) return;
    }
    const State& st = w.st;
    // Not wrapped by the nodes around: their text is as large as the walk.
    w.self.attr(st.n_inhibit) = py::bool_(true);
    py::object message = format(
        "Markup walk too large: the aliases of the data expand past {} nodes for its {} containers: \nIndex:  {}\n",
        py::int_(b.limit), py::int_(b.distinct), index.dotted(st));
    raise(call(w.global(st.n_MarkupError), message));
}

// A value an actioner gave the walk: its containers count as the data's own.
inline void add_root(Walk& w, py::handle value) {
    PyObject* o = value.ptr();
    if (!w.budget || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None) return;
    w.budget->roots.push_back(borrow(value));
}

// One more container walked.
inline void charge(Walk& w, const IndexPath& index) {
    if (w.budget && ++w.budget->visited > w.budget->limit) [[unlikely]] over_budget(w, index);
}

[[noreturn]] void wrap_failure(Walk& w, py::error_already_set& caught, py::handle data, const IndexPath& index) {
    const State& st = w.st;
    w.self.attr(st.n_inhibit) = py::bool_(true);
    py::object message = format("Caught error while processing markups: \nIndex:  {}\nMarkup: {}\n", index.list(),
                                borrow(data));
    py::object error = call(w.global(st.n_MarkupError), message);
    raise_from(error, caught.value());
}

}  // namespace

py::object recurse(Walk& w, py::handle data, const IndexPath& index) {
    py::object cred = credentials_class(w);
    try {
        RecursionGuard depth(" while processing markups");
        switch (classify(w, data, cred)) {
            case Kind::text:
                if (w.own(F_PROCESS_STR)) return process_str(w, data, index);
                return call_method_locations(w, F_PROCESS_STR, data, index);
            case Kind::mapping:
                charge(w, index);
                if (w.own(F_PROCESS_MAPPING)) return process_mapping(w, data, index);
                return call_method_locations(w, F_PROCESS_MAPPING, data, index);
            case Kind::iterable:
                charge(w, index);
                if (w.own(F_PROCESS_ITERABLE)) return process_iterable(w, data, index);
                return call_method_locations(w, F_PROCESS_ITERABLE, data, index);
            default:
                return borrow(data);
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // The innermost walk names the failure; the ones around it let it pass.
        if (truth(get_attr(w.self, w.st.n_inhibit))) throw;
        // Data too deep to walk is too deep to be shown: the recursion error
        // itself reaches the caller.
        if (e.matches(PyExc_RecursionError) && nested_deeper_than(data, 100)) {
            w.self.attr(w.st.n_inhibit) = py::bool_(true);
            throw;
        }
        wrap_failure(w, e, data, index);
    }
}

// ---------------------------------------------------------------------------
// Mappings and iterables
// ---------------------------------------------------------------------------

namespace {

bool hashable(Walk& w, py::handle key) {
    if (PyUnicode_CheckExact(key.ptr())) {
        if (const Snapshot* known = w.names(); known && known->hashable_orig) return true;
    }
    py::object typing = w.global(w.st.n_typing);
    py::object cls = get_attr(typing, w.st.n_Hashable);
    if (cls.ptr() == w.st.hashable_orig.ptr() && PyUnicode_CheckExact(key.ptr())) return true;
    return is_instance(key, cls);
}

// A key as the walk leaves it: resolved like a value, unless it is no text
// or holds the list-extension instruction of the merges.
py::object process_key(Walk& w, py::handle key, const IndexPath& index) {
    if (!PyUnicode_Check(key.ptr())) return borrow(key);
    py::object found = w.own(F_MATCH_EXTEND_LIST) ? seek(w, EXTEND_LIST, key)
                                                   : call_method(w.self, w.st.fn_name[F_MATCH_EXTEND_LIST], key);
    if (truth(found)) return borrow(key);
    py::object resolved = w.own(F_PROCESS_STR) ? process_str(w, key, index)
                                               : call_method_locations(w, F_PROCESS_STR, key, index);
    if (!hashable(w, resolved)) {
        raise(call(PyExc_ValueError, format("Value {!r} for {} is not hashable", resolved, borrow(key))));
    }
    return resolved;
}

// One pair of the mapping walk: the processed key and the processed value.
std::pair<py::object, py::object> walk_pair(Walk& w, py::handle key, py::handle value, const IndexPath& index) {
    py::object k = process_key(w, key, index);
    IndexPath child = index.child(k);
    py::object v = recurse_via_self(w, value, child);
    return {std::move(k), std::move(v)};
}

py::object walk_dict(Walk& w, py::handle data, const IndexPath& index) {
    py::object out = steal(PyDict_New());
    for_each_dict_item(data, [&](const py::object& key, const py::object& value) {
        auto [rk, rv] = walk_pair(w, key, value, index);
        if (PyDict_SetItem(out.ptr(), rk.ptr(), rv.ptr()) < 0) throw_error();
    });
    return out;
}

// The generator of _iter_mutable_mapping: it owns what it walks, since it
// may be iterated after the call that made it has returned.
class MappingPairs final : public Producer {
public:
    MappingPairs(State& st, py::handle self, py::handle data, py::handle index, py::handle locations)
        : st_(st), module_(borrow(st.module)), self_(borrow(self)), data_(borrow(data)),
          index_(IndexPath::given(index)), locations_(borrow(locations)), walk_(st, self_, locations_) {}

    py::object next() override {
        // The entry that made the generator may have returned by now.
        walk_.budget = find_budget(st_, self_);
        if (!items_) {
            py::object items = steal(PyObject_CallMethodNoArgs(data_.ptr(), st_.n_items.ptr()));
            items_ = steal(PyObject_GetIter(items.ptr()));
        }
        PyObject* item = PyIter_Next(items_.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw_error();
            return py::object();
        }
        py::object pair = steal(item);
        auto [key, value] = unpack_pair(pair);
        auto [rk, rv] = walk_pair(walk_, key, value, index_);
        return py::make_tuple(rk, rv);
    }

private:
    State& st_;
    Held<> module_, self_, data_;
    IndexPath index_;
    Held<> locations_, items_;
    Walk walk_;
};

}  // namespace

py::object iter_mapping(Walk& w, py::handle data, const IndexPath& index) {
    py::object index_list = index.list();
    return make_generator("_iter_mutable_mapping", "Processor._iter_mutable_mapping",
                          std::make_unique<MappingPairs>(w.st, w.self, data, index_list, w.locations));
}

py::object process_mapping(Walk& w, py::handle data, const IndexPath& index) {
    const bool own_iter = w.own(F_ITER_MAPPING);
    if (own_iter && PyDict_CheckExact(data.ptr())) return walk_dict(w, data, index);
    py::object pairs = own_iter ? iter_mapping(w, data, index) : call_method_locations(w, F_ITER_MAPPING, data, index);
    // The class is held: the pairs run caller code, which may retype `data`.
    return call(type_of(data), pairs);
}

py::object process_iterable(Walk& w, py::handle data, const IndexPath& index) {
    py::object out = steal(PyList_New(0));
    auto add = [&](py::handle item, Py_ssize_t i) {
        IndexPath child = index.child(i);
        py::object r = recurse_via_self(w, item, child);
        if (PyList_Append(out.ptr(), r.ptr()) < 0) throw_error();
    };
    // An exact list is walked itself, its length read at each step: a
    // write-back may replace its items, and caller code may change its
    // length, as it may while Python iterates.
    for_each_in(data, add);
    return out;
}

// ---------------------------------------------------------------------------
// The string loop
// ---------------------------------------------------------------------------

namespace {

// The gate: any percent-word-brace form at all.
bool passes_gate(Walk& w, py::handle text) {
    py::object found = seek(w, BASE, text);
    return truth(found);
}

// seeker(text), calling our own seeker's body when the table holds it.
py::object run_seeker(Walk& w, py::handle seeker, py::handle text) {
    if (PyMethod_Check(seeker.ptr()) && PyMethod_GET_SELF(seeker.ptr()) == w.self.ptr()) {
        PyObject* fn = PyMethod_GET_FUNCTION(seeker.ptr());
        static constexpr std::pair<Fn, Pat> seekers[] = {
            {F_MATCH_REFERENCE, REFERENCE}, {F_MATCH_ENV, ENV},           {F_MATCH_INCLUDE, INCLUDE_FILE},
            {F_MATCH_ASK, ASK},             {F_MATCH_ENC, ENC},           {F_MATCH_CLI, CLI},
            {F_MATCH_CALLABLE, CALLABLE},   {F_MATCH_EXTEND_LIST, EXTEND_LIST},
        };
        for (auto [which, pat] : seekers) {
            if (fn == w.st.fn[which].ptr()) return seek(w, pat, text);
        }
    }
    return call(seeker, text);
}

// True when `method` is our function `which` bound to the processor.
bool bound_own(const Walk& w, py::handle method, Fn which) {
    return PyMethod_Check(method.ptr()) && PyMethod_GET_SELF(method.ptr()) == w.self.ptr() &&
           PyMethod_GET_FUNCTION(method.ptr()) == w.st.fn[which].ptr();
}

// seeker == self.<name>: the pair of that seeker in the table.
bool is_pair_of(Walk& w, py::handle seeker, Fn which) {
    // Both sides are our function bound to the processor: equal.
    if (bound_own(w, seeker, which) && w.own(which)) return true;
    py::object bound = getattr_opt(w.self, w.st.fn_name[which]);
    return bound && equals(seeker, bound);
}

// A resolved reference (or joined list) replaces, in the input tree, the
// node that held its markup.  Text that is not that node (a mapping key, a
// reference made up by the extend-list markup, a value under a key that
// markup changed, content of an included file) writes nothing: the input
// tree has no node of its own there.
void write_back(const Walk& w, const IndexPath& index, py::handle text, py::handle result) {
    py::object container = get_attr(w.self, w.st.n_original);
    std::vector<py::object> path = index.elements();
    auto step = [](py::handle from, py::handle key) -> py::object {
        PyObject* r = PyObject_GetItem(from.ptr(), key.ptr());
        if (r) return steal(r);
        if (error_matches(PyExc_KeyError) || error_matches(PyExc_IndexError) || error_matches(PyExc_TypeError)) {
            PyErr_Clear();
            return py::object();
        }
        throw_error();
    };
    if (path.empty()) {
        if (container.ptr() == text.ptr()) raise(PyExc_IndexError, "list index out of range");
        return;
    }
    for (size_t i = 0; i + 1 < path.size(); ++i) {
        container = step(container, path[i]);
        if (!container) return;
    }
    py::object node = step(container, path.back());
    if (!node) return;
    if (node.ptr() != text.ptr() && !(PyUnicode_Check(node.ptr()) && equals(node, text))) return;
    if (PyObject_SetItem(container.ptr(), path.back().ptr(), result.ptr()) < 0) throw_error();
}

// The characters the string loop may produce for one text, all passes
// together: far beyond what resolving the markups of a datafile's text
// takes, and reached at once by a text that grows at each pass, a little
// (an included text that includes itself) or twice over (a reference that
// doubles itself).
constexpr Py_ssize_t GROWTH_FLOOR = Py_ssize_t(1) << 25;
constexpr Py_ssize_t GROWTH_PER_CHARACTER = 64;

// Not wrapped by the nodes around: the text they hold may be the grown one.
[[noreturn, gnu::noinline, gnu::cold]] void raise_runaway(const Walk& w, const IndexPath& index, py::handle text) {
    w.self.attr(w.st.n_inhibit) = py::bool_(true);
    py::object error = call(w.global(w.st.n_MarkupError),
                            markup_error(w.st, "Markup resolution does not end: \nIndex:  ", index.dotted(w.st), text));
    raise(error);
}

// What the string loop of one text may still produce, and the text it
// began with (of an earlier loop, when the walk was handed this text).
// Made for every text of the data, and does nothing until the text grows:
// the budget is set then, from the hand-off when this text was handed on
// (the chain's first text is the data of the loop that handed it on first,
// whose caller holds it for as long as the chain's walks run).
struct Growth {
    Py_ssize_t left = -1;  // set at the first new text
    py::handle origin;

    explicit Growth(py::handle data) : origin(data) {}

    void spend(const Walk& w, const IndexPath& index, py::handle result) {
        if (left < 0) {
            const WalkBudget* b = w.budget;
            if (b && b->handed_text == origin.ptr()) {
                left = b->handed_growth;
                origin = b->handed_origin;
            } else {
                const Py_ssize_t given = PyUnicode_Check(origin.ptr()) ? PyUnicode_GET_LENGTH(origin.ptr()) : 0;
                left = std::max(GROWTH_FLOOR, GROWTH_PER_CHARACTER * given);
            }
        }
        left -= PyUnicode_GET_LENGTH(result.ptr());
        if (left < 0) raise_runaway(w, index, origin);
    }
};

// While the walk of a text handed on runs; the hand-off before it comes
// back after it, so that the loop that handed that one on still finds its
// own, and no later text made at the address of this one finds it.
class HandOn {
public:
    HandOn(Walk& w, py::handle text, const Growth& growth) : budget_(w.budget) {
        if (!budget_) return;
        saved_text_ = budget_->handed_text;
        saved_growth_ = budget_->handed_growth;
        saved_origin_ = budget_->handed_origin;
        budget_->handed_text = text.ptr();
        budget_->handed_growth = growth.left;
        budget_->handed_origin = growth.origin;
    }
    ~HandOn() {
        if (!budget_) return;
        budget_->handed_text = saved_text_;
        budget_->handed_growth = saved_growth_;
        budget_->handed_origin = saved_origin_;
    }
    HandOn(const HandOn&) = delete;
    HandOn& operator=(const HandOn&) = delete;

private:
    WalkBudget* budget_;
    PyObject* saved_text_ = nullptr;
    Py_ssize_t saved_growth_ = 0;
    py::handle saved_origin_;
};

[[noreturn]] void raise_markup_loop(const Walk& w, const IndexPath& index, py::handle text) {
    py::object error = call(w.global(w.st.n_MarkupError),
                            markup_error(w.st, "Detected recursion markup: \nIndex:  ", index.dotted(w.st), text));
    raise(error);
}

}  // namespace

py::object process_str(Walk& w, py::handle data, const IndexPath& index) {
    const State& st = w.st;
    py::object text = borrow(data);
    py::object index_list;  // made when an actioner needs it
    py::object produced;    // texts this loop has produced, to stop a cycle
    Growth growth(data);
    for (;;) {
        if (!passes_gate(w, text)) return text;
        py::object actions = get_attr(w.self, st.n_actions);
        py::object it = steal(PyObject_GetIter(actions.ptr()));
        bool changed = false;
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object pair = steal(raw);
            auto [seeker, actioner] = unpack_pair(pair);
            py::object match = run_seeker(w, seeker, text);
            if (!truth(match)) continue;
            if (!index_list) index_list = index.list();
            py::object result = bound_own(w, actioner, F_P_REFERENCE)
                                    ? reference_action(st, w.self, match, text, index_list)
                                    : call_with_locations(st, actioner, {match, text, index_list}, w.locations);
            if ((is_pair_of(w, seeker, F_MATCH_REFERENCE) || is_pair_of(w, seeker, F_MATCH_EXTEND_LIST)) &&
                is_container(w, result)) {
                write_back(w, index, data, result);
                if (!PyUnicode_Check(result.ptr())) {
                    add_root(w, result);
                    return recurse_via_self(w, result, index);
                }
                growth.spend(w, index, result);
                HandOn hand_on(w, result, growth);
                return recurse_via_self(w, result, index);
            }
            if (!PyUnicode_Check(result.ptr())) {
                add_root(w, result);
                return recurse_via_self(w, result, index);
            }
            // A markup whose action gives back the very text it was handed
            // stays as it is; the later kinds still get their turn.
            if (equals(result, text)) continue;
            if (!produced) produced = steal(PySet_New(nullptr));
            if (PySet_Add(produced.ptr(), text.ptr()) < 0) throw_error();
            int again = PySet_Contains(produced.ptr(), result.ptr());
            if (again < 0) throw_error();
            if (again) raise_markup_loop(w, index, result);
            growth.spend(w, index, result);
            text = std::move(result);
            changed = true;
            break;
        }
        if (PyErr_Occurred()) throw_error();
        if (!changed) return text;
    }
}

}  // namespace vandra::markup
