// vandra.utils.shapecheck: the validation dispatch and the mapping branch.
#include "utils/shapecheck/shapecheck.hpp"

#include "core/iteration.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace vandra::shapecheck {

// ---------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------

py::object module_global(const State& st, py::handle name) {
    py::object v = dict_lookup(st.module_dict, name);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw_error();
    }
    return v;
}

py::object type_name(py::handle type) {
    if (PyType_Check(type.ptr())) return steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(type.ptr())));
    return steal(PyObject_GetAttrString(type.ptr(), "__name__"));
}

py::object copy_path(py::handle path) {
    if (PyList_CheckExact(path.ptr())) return steal(PyList_GetSlice(path.ptr(), 0, PY_SSIZE_T_MAX));
    return steal(PySequence_List(path.ptr()));
}

namespace {

// path + [key], a new list
py::object extend_path(py::handle path, py::handle key) {
    if (PyList_CheckExact(path.ptr())) {
        const Py_ssize_t n = PyList_GET_SIZE(path.ptr());
        py::object out = steal(PyList_New(n + 1));
        for_each_in_list(path, [&](const py::object& item, Py_ssize_t i) {
            if (i < n) list_fill(out, i, item);
        });
        list_fill(out, n, key);
        return out;
    }
    py::object tail = steal(PyList_New(1));
    list_fill(tail, 0, key);
    return steal(PyNumber_Add(path.ptr(), tail.ptr()));
}

}  // namespace

py::object located_error(const State& st, py::handle cls, py::object args, py::handle locations) {
    PyObject* argv[4];
    py::object held[3];
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n > 3) throw std::logic_error("too many error arguments");
    for (Py_ssize_t i = 0; i < n; ++i) {
        held[i] = tuple_item(args, i);
        argv[i] = held[i].ptr();
    }
    argv[n] = locations.ptr();
    py::object kwnames = py::make_tuple(st.n_locations);
    return steal(PyObject_Vectorcall(cls.ptr(), argv, static_cast<size_t>(n), kwnames.ptr()));
}

// ---------------------------------------------------------------------------
// PathRef
// ---------------------------------------------------------------------------

py::handle PathRef::get(const State& st) {
    if (kind_ == Kind::given) return base_;
    if (made_) return made_;
    if (kind_ == Kind::attr) {
        made_ = get_attr(base_, st.n_path);
        return made_;
    }
    // Paths as deep as the data: the lists down from the nearest stored one
    // are made in a loop, not by recursion, which would need stack in
    // proportion to the depth where the data's own recursion has used most.
    std::vector<PathRef*> down;
    PathRef* p = this;
    while (!p->made_ && (p->kind_ == Kind::copy || p->kind_ == Kind::child)) {
        down.push_back(p);
        p = p->parent_;
    }
    py::handle list = p->get(st);
    for (auto it = down.rbegin(); it != down.rend(); ++it) {
        PathRef* q = *it;
        q->made_ = q->kind_ == Kind::copy ? copy_path(list) : extend_path(list, q->key_);
        list = q->made_;
    }
    return made_;
}

bool PathRef::collect(const State& st, PathItems& out) {
    auto items_of = [&](py::handle list) {
        if (!PyList_CheckExact(list.ptr())) return false;
        const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
        if (out.size + n > PathItems::capacity) return false;
        for (Py_ssize_t i = 0; i < n; ++i) out.items[out.size++] = list_item(list, i);
        return true;
    };
    // The keys below the nearest stored list, counted first: a path longer
    // than the buffer is refused before any recursion.
    Py_ssize_t keys = 0;
    PathRef* stored = this;
    while (!stored->made_ && (stored->kind_ == Kind::copy || stored->kind_ == Kind::child)) {
        if (stored->kind_ == Kind::child) ++keys;
        if (keys > PathItems::capacity) return false;
        stored = stored->parent_;
    }
    if (!items_of(stored->get(st))) return false;
    if (out.size + keys > PathItems::capacity) return false;
    Py_ssize_t at = out.size + keys;
    out.size = at;
    for (PathRef* q = this; q != stored; q = q->parent_) {
        if (q->kind_ == Kind::child) out.items[--at] = borrow(q->key_);
    }
    return true;
}

bool PathRef::fill(const State& st, py::handle list) {
    // The path is a stored list (the first one up the chain) followed by
    // the keys below it.  When the list to fill has the path's length, the
    // keys are written from the end and the stored list's items after them,
    // each only where it differs: no gathering of the items first.
    Py_ssize_t keys = 0;
    PathRef* stored = this;
    while (!stored->made_ && (stored->kind_ == Kind::copy || stored->kind_ == Kind::child)) {
        if (stored->kind_ == Kind::child) ++keys;
        stored = stored->parent_;
    }
    py::handle base = stored->get(st);
    if (PyList_CheckExact(base.ptr()) && base.ptr() != list.ptr() &&
        PyList_GET_SIZE(base.ptr()) + keys == PyList_GET_SIZE(list.ptr())) {
        ListRewrite rewrite(list);
        Py_ssize_t at = PyList_GET_SIZE(list.ptr());
        for (PathRef* p = this; p != stored; p = p->parent_) {
            if (p->kind_ == Kind::child) rewrite.set(--at, p->key_.ptr());
        }
        // audited: compared by identity, or stored with a reference of its own (ListRewrite::set) before any code runs
        for (Py_ssize_t i = 0; i < at; ++i) rewrite.set(i, PyList_GET_ITEM(base.ptr(), i));
        return true;
    }
    PathItems path;
    if (!collect(st, path)) return false;
    const Py_ssize_t n = path.size;
    const Py_ssize_t have = PyList_GET_SIZE(list.ptr());
    if (n == have) {
        // Most often the list holds this very path from the previous visit
        // (the next key of the same mapping): nothing to change.
        Py_ssize_t i = 0;
        while (i < n && list_item_is(list, i, path.items[i])) ++i;
        if (i == n) return true;
    }
    {
        // The old items of the list are released once the new ones are in:
        // releasing one may run code that reaches the path's lists.
        ListRewrite rewrite(list);
        for (Py_ssize_t i = 0; i < n && i < have; ++i) rewrite.set(i, path.items[i].ptr());
        for (Py_ssize_t i = have; i < n; ++i) {
            if (PyList_Append(list.ptr(), path.items[i].ptr()) < 0) throw_error();
        }
    }
    if (have > n && PyList_SetSlice(list.ptr(), n, have, nullptr) < 0) throw_error();
    return true;
}

py::object PathRef::take_copy(const State& st) {
    if ((kind_ == Kind::copy || kind_ == Kind::child) && !shared_ && !made_) {
        get(st);
        return made_;
    }
    return copy_path(get(st));
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

py::object SoftFail::make_error(const State& st, py::handle locations) {
    if (at_lasting) path = borrow(lasting->get(st));
    return located_error(st, cls, py::make_tuple(path, schema, data), locations);
}

py::object mismatch(Ctx& c, py::handle cls, PathRef& path, py::handle schema, py::handle data) {
    if (c.soft) {
        c.soft->failed = true;
        if (c.soft->keep) {
            c.soft->cls = borrow(cls);
            if (&path == c.soft->lasting) c.soft->at_lasting = true;
            else c.soft->path = borrow(path.get(c.st));
            c.soft->schema = borrow(schema);
            c.soft->data = borrow(data);
        }
        return {};
    }
    raise(located_error(c.st, cls, py::make_tuple(path.get(c.st), schema, data), c.locations));
}

py::object lookup_record(const State& st, py::handle locations, py::handle keys, bool type_error_is_missing,
                         bool attribute_error_is_missing, py::handle context) {
    PyObject* r = PyObject_CallFunctionObjArgs(st.chainget.ptr(), locations.ptr(), keys.ptr(), nullptr);
    if (r) return steal(r);
    if (PyErr_ExceptionMatches(PyExc_KeyError) ||
        (attribute_error_is_missing && PyErr_ExceptionMatches(PyExc_AttributeError)) ||
        (type_error_is_missing && PyErr_ExceptionMatches(PyExc_TypeError))) {
        PyErr_Clear();
        return {};
    }
    py::object err = take_error();
    if (context) raise_with_context(err, context);
    raise(err);
}

py::object wrapper_text(const State& st, py::handle class_name, py::handle path, py::handle schema_type,
                        py::handle schema) {
    py::list parts;
    py::object iter = steal(PyObject_GetIter(path.ptr()));
    while (PyObject* item = PyIter_Next(iter.ptr())) {
        py::object owned = steal(item);
        parts.append(steal(PyObject_Str(item)));
    }
    if (PyErr_Occurred()) throw_error();
    py::object joined = steal(PyUnicode_Join(st.text_dot.ptr(), parts.ptr()));
    py::object type_text = steal(PyObject_Str(get_attr(schema_type, st.n_name).ptr()));
    py::object schema_text = steal(PyObject_Format(schema.ptr(), st.text_empty.ptr()));
    return steal(PyUnicode_FromFormat("%S %U (%U) %U", class_name.ptr(), joined.ptr(), type_text.ptr(),
                                      schema_text.ptr()));
}

// ---------------------------------------------------------------------------
// Calling a schema object's own validate
// ---------------------------------------------------------------------------

Validator validator_of(const State& st, py::handle obj) {
    py::object fn = type_lookup(type_of(obj), st.n_validate);
    if (fn) {
        for (int i = 1; i < 8; ++i) {
            if (fn.ptr() == st.fn_validate[i].ptr()) return static_cast<Validator>(i);
        }
    }
    return Validator::foreign;
}

py::object call_validate(Ctx& c, py::handle obj, py::handle data) {
    switch (validator_of(c.st, obj)) {
        case Validator::schema:
            return schema_validate_obj(c, obj, data, false);
        case Validator::and_:
            return and_validate_obj(c, obj, data, false);
        case Validator::or_:
            return or_validate_obj(c, obj, data, false);
        case Validator::default_:
            return default_validate_obj(c, obj, data, false);
        case Validator::use:
            return use_validate_obj(c, obj, data, false);
        case Validator::path_aware_use:
            return use_validate_obj(c, obj, data, true);
        case Validator::list_of:
            return list_of_validate_obj(c, obj, data, false);
        case Validator::foreign:
            break;
    }
    PyObject* args[] = {obj.ptr(), data.ptr(), Py_False, c.locations.ptr(), c.advanced ? Py_True : Py_False};
    return steal(PyObject_VectorcallMethod(c.st.n_validate.ptr(), args, 3, c.st.kw_validate.ptr()));
}

py::object validate_wrapped(Ctx& c, py::handle schema, PathRef& path, py::handle data, bool top) {
    View v{py::handle(), schema, py::handle(reinterpret_cast<PyObject*>(Py_TYPE(schema.ptr()))), &path};
    return dispatch(c, v, data, top);
}

py::object schema_validate_obj(Ctx& c, py::handle self, py::handle data, bool top) {
    py::object schema = get_attr(self, c.st.n_schema);
    py::object schema_type = get_attr(self, c.st.n_schemaType);
    PathRef path = PathRef::attr_of(self);
    View v{self, schema, schema_type, &path};
    return dispatch(c, v, data, top);
}

py::object default_validate_obj(Ctx& c, py::handle self, py::handle data, bool top) {
    if (data.is_none()) return get_attr(self, c.st.n_default);
    return schema_validate_obj(c, self, data, top);
}

// ---------------------------------------------------------------------------
// The dispatch
// ---------------------------------------------------------------------------

namespace {

// Literals of these built-in types never equal a class, so the plain-type
// test can skip comparing them.
bool never_equals_a_type(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           t == Py_TYPE(Py_None) || t == &PyBytes_Type || t == &PyTuple_Type || t == &PyList_Type ||
           t == &PyDict_Type || t == &PySet_Type || t == &PyFrozenSet_Type || t == &PyComplex_Type;
}

}  // namespace

PyObject* plain_type(const State& st, py::handle schema, PyObject* chr) {
    PyObject* s = schema.ptr();
    PyObject* const candidates[] = {
        reinterpret_cast<PyObject*>(&PyList_Type),  reinterpret_cast<PyObject*>(&PySet_Type),
        reinterpret_cast<PyObject*>(&PyLong_Type),  reinterpret_cast<PyObject*>(&PyFloat_Type),
        reinterpret_cast<PyObject*>(&PyUnicode_Type), reinterpret_cast<PyObject*>(&PyTuple_Type),
        chr,
        reinterpret_cast<PyObject*>(&PyBool_Type),  reinterpret_cast<PyObject*>(&PyDict_Type),
    };
    if (Py_TYPE(s) == &PyType_Type) {
        // Classes made by `type` compare by identity.
        for (PyObject* cand : candidates) {
            if (cand == s) return cand;
        }
        return nullptr;
    }
    if (never_equals_a_type(Py_TYPE(s))) return nullptr;
    (void)st;
    for (PyObject* cand : candidates) {
        py::object eq = steal(PyObject_RichCompare(s, cand, Py_EQ));
        if (truth(eq)) return cand;
    }
    return nullptr;
}

namespace {

py::object validate_mapping(Ctx& c, View& v, py::handle data);

}  // namespace

py::object dispatch(Ctx& c, View& v, py::handle data, bool top) {
    State& st = c.st;
    py::object prepared;
    if (top) {
        if (v.self) {
            py::object with_defaults = call_method(v.self, st.n_apply_defaults, data);
            prepared = call_method(v.self, st.n_apply_fallback, with_defaults);
        } else {
            py::object with_defaults = apply_defaults(st, v, data);
            prepared = apply_fallback(st, v, with_defaults);
        }
        data = prepared;
    }
    py::handle schema = v.schema;
    py::handle schema_type = v.schema_type;

    if (is_subclass(schema_type, st.Any)) return borrow(data);

    if (is_subclass(schema_type, st.Schema)) {
        // A schema object may wrap itself: leaves need no guard, this does.
        RecursionGuard guard(" while validating data against a schema");
        set_attr(schema, st.n_path, v.path->take_copy(st));
        return call_validate(c, schema, data);
    }

    if (PyObject* plain = plain_type(st, schema, st.chr.ptr())) {
        if (is_instance(data, plain)) return borrow(data);
        return mismatch(c, st.SchemaTypeError, *v.path, schema, data);
    }

    if (is_subclass(schema_type, reinterpret_cast<PyObject*>(&PyDict_Type))) return validate_mapping(c, v, data);

    if (PyCallable_Check(schema.ptr())) {
        PyObject* first = PyObject_CallOneArg(schema.ptr(), data.ptr());
        if (!first) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
            py::object cause = take_error();
            py::object err = steal(PyObject_CallFunctionObjArgs(st.SchemaClassError.ptr(), v.path->get(st).ptr(),
                                                                schema.ptr(), data.ptr(), cause.ptr(), nullptr));
            raise_from(err, cause);
        }
        // The first result goes at once, as a discarded call's does.
        (void)steal(first);
        if (c.advanced) return steal(PyObject_CallOneArg(schema.ptr(), data.ptr()));
        return borrow(data);
    }

    py::object eq = steal(PyObject_RichCompare(schema.ptr(), data.ptr(), Py_EQ));
    if (truth(eq)) return borrow(data);
    return mismatch(c, st.SchemaValueError, *v.path, schema, data);
}

// ---------------------------------------------------------------------------
// The mapping branch
// ---------------------------------------------------------------------------

namespace {

int priority_of(py::handle obj, py::handle any_cls, py::handle optional_cls) {
    if (is_instance(obj, any_cls)) return 3;
    if (is_instance(obj, optional_cls)) return 2;
    return 1;
}

// Keys in the order `sorted(keys, key=Schema.priority)` gives.
void sort_by_priority(std::vector<py::object>& keys, py::handle any_cls, py::handle optional_cls) {
    std::vector<int> rank;
    rank.reserve(keys.size());
    bool all_plain = true;
    for (auto& k : keys) {
        rank.push_back(priority_of(k, any_cls, optional_cls));
        all_plain = all_plain && rank.back() == 1;
    }
    if (all_plain) return;
    std::vector<size_t> order(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[a] < rank[b]; });
    std::vector<py::object> sorted;
    sorted.reserve(keys.size());
    for (size_t i : order) sorted.push_back(std::move(keys[i]));
    keys.swap(sorted);
}

std::vector<py::object> keys_of(py::handle mapping) {
    std::vector<py::object> keys;
    if (PyDict_CheckExact(mapping.ptr())) {
        keys.reserve(static_cast<size_t>(PyDict_GET_SIZE(mapping.ptr())));
        DictWalk walk(mapping);
        py::object k;
        while (walk.next_key(k)) keys.push_back(std::move(k));
        return keys;
    }
    py::object iter = steal(PyObject_GetIter(mapping.ptr()));
    while (PyObject* k = PyIter_Next(iter.ptr())) keys.push_back(steal(k));
    if (PyErr_Occurred()) throw_error();
    return keys;
}

py::object item_of(py::handle mapping, bool exact, py::handle key) {
    if (exact) {
        py::object v = dict_lookup(mapping, key);
        if (v) return v;
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw_error();
    }
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

// The schema's value under `key` when `key in schema`, else an empty object.
py::object exact_match(py::handle schema, bool exact, py::handle key) {
    if (exact) return dict_lookup(schema, key);
    int found = PySequence_Contains(schema.ptr(), key.ptr());
    if (found < 0) throw_error();
    if (!found) return {};
    return steal(PyObject_GetItem(schema.ptr(), key.ptr()));
}

void add(py::handle set, py::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) throw_error();
}

void store(py::handle mapping, bool plain, py::handle key, py::handle value) {
    int r = plain ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                  : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw_error();
}

}  // namespace

// One new list per key: the path of the mapping that lacks it followed by
// the key.
void gather_missing(const State& st, py::handle err, py::handle missed) {
    py::object paths = get_attr(err, st.n_path);
    py::object names = get_attr(err, st.n_keys);
    Py_ssize_t n = PyObject_Size(paths.ptr());
    if (n < 0) throw_error();
    if (n == 0) return;
    py::object iter = steal(PyObject_GetIter(names.ptr()));
    Py_ssize_t i = 0;
    while (PyObject* name = PyIter_Next(iter.ptr())) {
        py::object owned = steal(name);
        py::object path = steal(PySequence_GetItem(paths.ptr(), i % n));
        py::object entry = steal(PySequence_List(path.ptr()));
        if (PyList_Append(entry.ptr(), name) < 0) throw_error();
        if (PyList_Append(missed.ptr(), entry.ptr()) < 0) throw_error();
        ++i;
    }
    if (PyErr_Occurred()) throw_error();
}

// The required keys no data key covered, each as its text beside the path
// of the mapping that lacks it.
void add_absent_keys(py::handle required, py::handle coverage, py::handle own_path, py::handle names,
                     py::handle paths) {
    py::object absent = steal(PyNumber_Subtract(required.ptr(), coverage.ptr()));
    py::object iter = steal(PyObject_GetIter(absent.ptr()));
    while (PyObject* key = PyIter_Next(iter.ptr())) {
        py::object owned = steal(key);
        py::object text = steal(PyObject_Str(owned.ptr()));
        if (PyList_Append(names.ptr(), text.ptr()) < 0) throw_error();
        if (PyList_Append(paths.ptr(), own_path.ptr()) < 0) throw_error();
    }
    if (PyErr_Occurred()) throw_error();
}

// Raises the unsupported-key error when some data key matched no key schema.
void refuse_unsupported_keys(const State& st, py::handle valid, py::handle data, bool data_exact, PathRef& path,
                             py::handle locations) {
    Py_ssize_t n_valid = PyObject_Size(valid.ptr());
    Py_ssize_t n_data = PyObject_Size(data.ptr());
    if (n_valid < 0 || n_data < 0) throw_error();
    if (n_valid >= n_data) return;
    py::object data_keys = data_exact ? borrow(data) : call_method(data, st.n_keys);
    py::object all = steal(PySet_New(data_keys.ptr()));
    py::object kept = steal(PySet_New(valid.ptr()));
    py::object unsupported = steal(PyNumber_Subtract(all.ptr(), kept.ptr()));
    raise(located_error(st, st.SchemaUnsupportedKeyError, py::make_tuple(path.get(st), unsupported), locations));
}

void report_missed(const State& st, py::handle missed, py::handle names, py::handle paths) {
    if (!missed) return;
    for_each_in_list(missed, [&](const py::object& entry) {
        py::object name;
        Py_ssize_t len = PyList_CheckExact(entry.ptr()) ? PyList_GET_SIZE(entry.ptr()) : 0;
        if (len > 0) {
            // The entry itself is shortened: its last element is the key.
            name = list_item(entry, len - 1);
            if (PyList_SetSlice(entry.ptr(), len - 1, len, nullptr) < 0) throw_error();
        } else {
            // Not a list with a key: it fails as popping its key fails.
            name = call_method(entry, st.n_pop);
        }
        if (PyList_Append(names.ptr(), name.ptr()) < 0) throw_error();
        if (PyList_Append(paths.ptr(), entry.ptr()) < 0) throw_error();
    });
}

namespace {

// Kept out of the dispatch so that the leaves, which are most of the data,
// validate in a small stack frame.  A level of nested mappings takes about
// twice the C stack that the interpreter allows for one recursion count, so
// it counts twice: deep data then ends in RecursionError, not a crash.
[[gnu::noinline]] py::object validate_mapping(Ctx& c, View& v, py::handle data) {
    State& st = c.st;
    RecursionGuard guard(" while validating a mapping");
    RecursionGuard guard_frame(" while validating a mapping");
    if (!PyDict_Check(data.ptr())) return mismatch(c, st.SchemaTypeError, *v.path, v.schema, data);
    py::handle schema = v.schema;
    const bool data_exact = PyDict_CheckExact(data.ptr());
    const bool schema_exact = PyDict_CheckExact(schema.ptr());
    const bool ordered = !data_exact && is_instance(data, st.OrderedDict);
    py::object valid = ordered ? st.OrderedDict() : steal(PyDict_New());
    // The schema keys that data keys matched, Optional ones left out as
    // they would be removed before the final check.
    py::object coverage = steal(PySet_New(nullptr));
    // Each validation gathers its own missing keys: an object validated
    // again (a schema object under a wildcard key or a list, or a caller's
    // second call) must not report what an earlier value lacked.
    // A wrapping object's list is made when a first key goes into it.
    py::object missed;
    if (v.self) {
        missed = steal(PyList_New(0));
        set_attr(v.self, st.n_missed, missed);
    }
    auto gather_into_missed = [&](py::handle err) {
        if (!missed) missed = steal(PyList_New(0));
        gather_missing(st, err, missed);
    };

    py::object any_cls = borrow(module_global(st, st.n_Any));
    py::object optional_cls = borrow(module_global(st, st.n_Optional));

    std::vector<py::object> keys = keys_of(data);
    sort_by_priority(keys, any_cls, optional_cls);

    auto cover = [&](py::handle key) {
        if (!is_instance(key, optional_cls)) add(coverage, key);
    };

    // The schema's keys: the required ones, and all of them in the order key
    // schemas are tried.
    std::vector<py::object> key_schemas = keys_of(schema);
    py::object required = steal(PySet_New(nullptr));
    for (auto& sk : key_schemas) {
        if (!is_instance(sk, optional_cls)) add(required, sk);
    }
    bool key_schemas_sorted = false;

    for (auto& k : keys) {
        py::object value = item_of(data, data_exact, k);

        if (py::object sv = exact_match(schema, schema_exact, k)) {
            PathRef child = PathRef::child(*v.path, k);
            try {
                py::object r = validate_wrapped(c, sv, child, value, false);
                if (!r) return {};
                cover(k);
                store(valid, !ordered, k, r);
            } catch (py::error_already_set& e) {
                if (!e.matches(st.SchemaMissingKeyError)) throw;
                gather_into_missed(e.value());
                cover(k);
            }
            continue;
        }

        if (!key_schemas_sorted) {
            sort_by_priority(key_schemas, any_cls, optional_cls);
            key_schemas_sorted = true;
        }
        const bool text_key = PyUnicode_CheckExact(k.ptr());
        for (auto& sk : key_schemas) {
            // A text key schema equal to a text data key would have matched
            // exactly above, so it cannot accept this key.
            if (text_key && schema_exact && PyUnicode_CheckExact(sk.ptr())) continue;
            // A key schema that refuses the key is an ordinary answer here,
            // so a plain mismatch is not raised at all.
            SoftFail probe;
            Ctx key_ctx{st, c.locations, c.advanced, &probe};
            PathRef key_path = PathRef::copy_of(*v.path);
            py::object match_key;
            try {
                match_key = validate_wrapped(key_ctx, sk, key_path, k, false);
            } catch (py::error_already_set& e) {
                if (e.matches(st.SchemaMissingKeyError)) {
                    gather_into_missed(e.value());
                    continue;
                }
                if (e.matches(st.SchemaError)) continue;
                throw;
            }
            if (!match_key) continue;

            py::object sv = item_of(schema, schema_exact, sk);
            PathRef child = PathRef::child(*v.path, k);
            try {
                py::object r = validate_wrapped(c, sv, child, value, false);
                if (!r) return {};
                cover(sk);
                store(valid, !ordered, match_key, r);
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(st.SchemaMissingKeyError)) throw;
                gather_into_missed(e.value());
                cover(sk);
            }
        }
    }

    int differ = PyObject_RichCompareBool(coverage.ptr(), required.ptr(), Py_NE);
    if (differ < 0) throw_error();

    const Py_ssize_t n_missed = missed ? PyList_GET_SIZE(missed.ptr()) : 0;
    if (differ || n_missed > 0) {
        py::object names = steal(PyList_New(0));
        py::object paths = steal(PyList_New(0));
        if (differ) {
            add_absent_keys(required, coverage, v.path->get(st), names, paths);
        }
        report_missed(st, missed, names, paths);
        raise(located_error(st, st.SchemaMissingKeyError, py::make_tuple(paths, names), c.locations));
    }

    refuse_unsupported_keys(st, valid, data, data_exact, *v.path, c.locations);
    return valid;
}

}  // namespace

}  // namespace vandra::shapecheck
