// vandra.utils.shapecheck: the compiled engine.
//
// A validation entered from Python turns the schema tree below the object
// into a tree of small validators, each built when data first reaches its
// part of the schema, and runs that tree over the data: every step is a type
// test, a dict lookup or a call, where the interpreted engine tests the kind
// of every schema again for every value and sorts the keys of every mapping
// schema again for every mapping.
//
// The tree holds its own references to every piece of the schema it was
// built from, so a validator that changes or empties the schema while the
// data is walked changes nothing that the walk relies on; the changes take
// effect at the next validation, which builds a new tree.  Schemas whose
// behaviour depends on more than their value (mapping types with their own
// lookups) are left to the interpreted engine, node by node.
#include "utils/shapecheck/shapecheck.hpp"

#include "core/iteration.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace vandra::shapecheck {

namespace {

struct Program;

// One step of the validation.  `self` is the schema object whose own
// validation this is (a mapping keeps its missing keys there), or null for
// the wrapping objects the engine makes for nested values and keys.
struct Node;

// A part of the schema whose validator is built when data first reaches it,
// as the interpreted engine reads a part only when it validates with it.
struct Slot {
    py::object schema;
    py::object schema_type;  // the recorded type, else type(schema)
    Node* node = nullptr;
};

struct Node {
    py::object schema;  // what this node validates against, for errors
    Program* prog = nullptr;
    virtual ~Node() = default;
    Node* at(Slot& slot);
    // The validated data, an empty object for a soft failure, or a throw.
    virtual py::object run(Ctx& c, PathRef& path, py::handle self, py::handle data) = 0;
    // For a key schema that, given an exact str, does nothing but take its
    // path and compare the str with a text of its own: takes the path and
    // returns that text (borrowed from the tree).  Null for other schemas.
    virtual PyObject* text_key_of(const State&, PathRef&) { return nullptr; }
    // The same for a dict with planned defaults: a mapping reads the plan
    // as it walks the dict; other steps see the dict filled in.
    virtual py::object run_planned(Ctx& c, PathRef& path, py::handle self, py::handle data, const FillPlan& plan) {
        py::object filled = plan.filled(data);
        return run(c, path, self, filled);
    }
    // The same for a dict that takes the defaults of `at`.
    virtual py::object run_placing(Ctx& c, PathRef& path, py::handle self, py::handle data, const DefaultsAt& at) {
        py::object filled = at.filled(data);
        return run(c, path, self, filled);
    }
};

// ---------------------------------------------------------------------------
// Leaves
// ---------------------------------------------------------------------------

struct AnyNode final : Node {
    py::object run(Ctx&, PathRef&, py::handle, py::handle data) override { return borrow(data); }
};

struct TypeNode final : Node {
    PyObject* type = nullptr;  // one of the plain types, or chr
    py::object run(Ctx& c, PathRef& path, py::handle, py::handle data) override {
        if (reinterpret_cast<PyObject*>(Py_TYPE(data.ptr())) == type) return borrow(data);
        int r = PyObject_IsInstance(data.ptr(), type);
        if (r < 0) throw_error();
        if (r) return borrow(data);
        return mismatch(c, c.st.SchemaTypeError, path, schema, data);
    }
};

struct LiteralNode final : Node {
    bool text = false;  // the schema is an exact str
    py::object run(Ctx& c, PathRef& path, py::handle, py::handle data) override {
        if (text && PyUnicode_CheckExact(data.ptr())) {
            if (same_text(schema.ptr(), data.ptr())) return borrow(data);
            return mismatch(c, c.st.SchemaValueError, path, schema, data);
        }
        py::object eq = steal(PyObject_RichCompare(schema.ptr(), data.ptr(), Py_EQ));
        if (truth(eq)) return borrow(data);
        return mismatch(c, c.st.SchemaValueError, path, schema, data);
    }
};

struct CallableNode final : Node {
    py::object run(Ctx& c, PathRef& path, py::handle, py::handle data) override {
        PyObject* first = PyObject_CallOneArg(schema.ptr(), data.ptr());
        if (!first) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
            py::object cause = take_error();
            py::object err = steal(PyObject_CallFunctionObjArgs(c.st.SchemaClassError.ptr(), path.get(c.st).ptr(),
                                                                schema.ptr(), data.ptr(), cause.ptr(), nullptr));
            raise_from(err, cause);
        }
        py::object dropped = steal(first);
        if (c.advanced) return steal(PyObject_CallOneArg(schema.ptr(), data.ptr()));
        return borrow(data);
    }
};

// A schema the compiled engine leaves to the interpreted one.
struct InterpretedNode final : Node {
    py::object schema_type;
    py::object run(Ctx& c, PathRef& path, py::handle self, py::handle data) override {
        View v{self, schema, schema_type, &path};
        return dispatch(c, v, data, false);
    }
};

// ---------------------------------------------------------------------------
// Mappings
// ---------------------------------------------------------------------------

struct MappingNode final : Node {
    struct Entry {
        py::object key;
        Slot value;
        Slot key_check;  // for keys tried as key schemas
        bool required = false;
        bool text = false;  // an exact str key
    };
    std::vector<Entry> entries;  // in the schema's own order
    std::vector<size_t> tried;   // entries in the order key schemas are tried
    py::object table;            // key -> index in entries
    // The text keys, when a text can equal no other key of the schema and
    // they are few: a text is then found by comparing it with each.
    std::vector<std::pair<PyObject*, Py_ssize_t>> texts;  // borrowed from `entries`
    bool scan_texts = false;
    py::object any_cls, optional_cls;
    bool plain_markers = false;  // any_cls and optional_cls are the module's own
    Py_ssize_t n_required = 0;

    py::object run(Ctx& c, PathRef& path, py::handle self, py::handle data) override {
        return walk(c, path, self, data, nullptr);
    }
    py::object run_planned(Ctx& c, PathRef& path, py::handle self, py::handle data, const FillPlan& plan) override {
        // A validator may have put something else at the plan's place.
        return walk(c, path, self, data, PyDict_CheckExact(data.ptr()) ? &plan : nullptr);
    }
    py::object run_placing(Ctx& c, PathRef& path, py::handle self, py::handle data, const DefaultsAt& at) override {
        return walk(c, path, self, data, nullptr, PyDict_CheckExact(data.ptr()) ? &at : nullptr);
    }

private:
    py::object walk(Ctx& c, PathRef& path, py::handle self, py::handle data, const FillPlan* plan,
                    const DefaultsAt* defaults = nullptr);
    // `below`: the item's plan when `planned`, else its defaults.
    py::object run_value(Ctx& c, Slot& slot, PathRef& path, py::handle value, const void* below, bool planned) {
        Node* node = at(slot);
        if (!below) return node->run(c, path, py::handle(), value);
        if (planned) return node->run_planned(c, path, py::handle(), value, *static_cast<const FillPlan*>(below));
        return node->run_placing(c, path, py::handle(), value, *static_cast<const DefaultsAt*>(below));
    }
    int priority(py::handle key) const {
        if (plain_markers && (PyUnicode_CheckExact(key.ptr()) || PyLong_CheckExact(key.ptr()))) return 1;
        if (is_instance(key, any_cls)) return 3;
        if (is_instance(key, optional_cls)) return 2;
        return 1;
    }
    Py_ssize_t index_of(py::handle key) const {
        if (scan_texts && PyUnicode_CheckExact(key.ptr())) {
            for (auto& [text, index] : texts) {
                if (same_text(text, key.ptr())) return index;
            }
            return -1;
        }
        py::object found = dict_lookup(table, key);
        return found ? PyLong_AsSsize_t(found.ptr()) : -1;
    }
};

// Keys of a type that keeps object's comparison equal nothing but themselves.
bool compares_by_identity(PyObject* key) { return Py_TYPE(key)->tp_richcompare == PyBaseObject_Type.tp_richcompare; }

void store(py::handle mapping, bool plain, py::handle key, py::handle value) {
    int r = plain ? PyDict_SetItem(mapping.ptr(), key.ptr(), value.ptr())
                  : PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw_error();
}

// The keys a dict gains (from its plan or its defaults), after its own
// items; each item's place below, when items have one, is none for them.
// Out of line, away from the walk of data without defaults.  A key a
// validator has put into the data meanwhile is the data's own.
[[gnu::noinline]] size_t take_added(const FillPlan* plan, const DefaultsAt* defaults, py::handle data,
                                    HeldPairs<16>& items, SmallVec<const void*, 16>* below) {
    size_t n = 0;
    const size_t count = plan ? plan->added.size() : defaults->statics.size();
    for (size_t i = 0; i < count; ++i) {
        py::handle key;
        py::object value;
        if (plan) {
            key = plan->added[i].first;
            value = plan->added[i].second;
        } else {
            const DefaultsAt::Static& s = defaults->statics[i];
            if (!DefaultsAt::placed(s)) continue;
            key = s.key;
        }
        int present = PyDict_Contains(data.ptr(), key.ptr());
        if (present < 0) throw_error();
        if (present) continue;
        if (!plan) {
            const DefaultsAt::Static& s = defaults->statics[i];
            value = s.below ? s.below->made() : s.value;
        }
        items.push(key.ptr(), value.ptr());
        if (below) below->push_back(nullptr);
        ++n;
    }
    return n;
}

// Kept out of line so that the leaves validate in a small stack frame.  Every
// cycle of the tree passes a mapping or a schema object, so their guards
// (which also watch the stack left) are the only ones.
[[gnu::noinline]] py::object MappingNode::walk(Ctx& c, PathRef& path, py::handle self, py::handle data,
                                               const FillPlan* plan, const DefaultsAt* defaults) {
    State& st = c.st;
    RecursionGuard guard(" while validating a mapping");
    if (!PyDict_Check(data.ptr())) return mismatch(c, st.SchemaTypeError, path, schema, data);
    const bool data_exact = PyDict_CheckExact(data.ptr());
    const bool ordered = !data_exact && is_instance(data, st.OrderedDict);
    py::object valid = ordered ? st.OrderedDict() : steal(PyDict_New());

    // Each validation gathers its own missing keys: an object validated
    // again must not report what an earlier value lacked.  A wrapping
    // object's list is made when a first key goes into it.
    py::object missed;
    if (self) {
        missed = steal(PyList_New(0));
        set_attr(self, st.n_missed, missed);
    }
    auto gather_into_missed = [&](py::handle err) {
        if (!missed) missed = steal(PyList_New(0));
        gather_missing(st, err, missed);
    };

    // The data's items, held for the walk: validators may change the data.
    HeldPairs<16> items;
    bool markers = false;
    // What goes below each item, when something goes below any: the plan
    // of a child dict, or the defaults it takes (one route at a time).
    SmallVec<const void*, 16> item_below;
    const bool child_plans = plan && !plan->children.empty();
    const bool child_defaults = defaults && defaults->deeper;
    const bool per_item = child_plans || child_defaults;
    size_t n_added = 0;
    if (data_exact) {
        // Finding a child's plan compares keys, which runs the code of a key
        // a validator has put there: the walk stops as the interpreter's
        // does when that changes the dict.
        const Py_ssize_t size = PyDict_GET_SIZE(data.ptr());
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        // audited: the hottest loop; each item is held (items.push) before any code runs, and the size is checked after the comparisons
        while (PyDict_Next(data.ptr(), &pos, &k, &v)) {
            items.push(k, v);
            if (!per_item) continue;
            const bool nested = PyDict_CheckExact(v);
            if (!nested) item_below.push_back(nullptr);
            else if (child_plans) item_below.push_back(plan->child(k));
            else item_below.push_back(defaults->child_of(k));
            if (PyDict_GET_SIZE(data.ptr()) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        if (plan || defaults) {
            n_added = take_added(plan, defaults, data, items, per_item ? &item_below : nullptr);
        }
    } else {
        py::object iter = steal(PyObject_GetIter(data.ptr()));
        while (PyObject* k = PyIter_Next(iter.ptr())) {
            py::object key = steal(k);
            py::object value = steal(PyObject_GetItem(data.ptr(), k));
            items.push(k, value.ptr());
        }
        if (PyErr_Occurred()) throw_error();
    }
    std::vector<int> ranks;
    for (size_t i = 0; i < items.size(); ++i) {
        int rank = priority(items.key(i));
        if (rank != 1 && !markers) {
            markers = true;
            ranks.assign(i, 1);
        }
        if (markers) ranks.push_back(rank);
    }
    // Data keys that are markers themselves come last, in their order.
    std::vector<size_t> order;
    if (markers) {
        order.resize(items.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
    }

    // Coverage of the schema keys, by entry; `extra` holds covered keys that
    // are not among the required ones (a data key equal to an optional
    // schema key without being a marker itself).
    SmallVec<char, 32> covered;
    for (size_t i = 0; i < entries.size(); ++i) covered.push_back(0);
    Py_ssize_t n_covered = 0;
    py::object extra;
    auto cover_entry = [&](size_t idx) {
        if (entries[idx].required) {
            if (!covered[idx]) {
                covered[idx] = 1;
                ++n_covered;
            }
        }
    };

    for (size_t n = 0; n < items.size(); ++n) {
        const size_t pick = markers ? order[n] : n;
        py::handle k = items.key(pick), value = items.value(pick);

        Py_ssize_t exact = index_of(k);
        if (exact >= 0) {
            Entry& e = entries[static_cast<size_t>(exact)];
            PathRef child = PathRef::child(path, k);
            auto cover = [&] {
                if (e.required) cover_entry(static_cast<size_t>(exact));
                else if (!is_instance(k, optional_cls)) {
                    if (!extra) extra = steal(PySet_New(nullptr));
                    if (PySet_Add(extra.ptr(), k.ptr()) < 0) throw_error();
                }
            };
            try {
                py::object r = run_value(c, e.value, child, value, per_item ? item_below[pick] : nullptr, child_plans);
                if (!r) return {};
                cover();
                store(valid, !ordered, k, r);
            } catch (py::error_already_set& err) {
                if (!err.matches(st.SchemaMissingKeyError)) throw;
                gather_into_missed(err.value());
                cover();
            }
            continue;
        }

        const bool text_key = PyUnicode_CheckExact(k.ptr());
        for (size_t idx : tried) {
            Entry& e = entries[idx];
            // A text key schema equal to a text data key would have matched
            // exactly above, so it cannot accept this key.
            if (text_key && e.text) continue;
            // A key schema that refuses the key is an ordinary answer here,
            // so a plain mismatch is not raised at all.
            PathRef key_path = PathRef::copy_of(path);
            py::object match_key;
            if (text_key && e.key_check.node) {
                if (PyObject* text = e.key_check.node->text_key_of(st, key_path)) {
                    // An optional text key, tried as its validation would
                    // try it: the object takes the path, then the texts
                    // are compared.
                    if (!same_text(text, k.ptr())) continue;
                    match_key = borrow(k);
                }
            }
            SoftFail probe;
            Ctx key_ctx{st, c.locations, c.advanced, &probe};
            if (!match_key) try {
                match_key = at(e.key_check)->run(key_ctx, key_path, py::handle(), k);
            } catch (py::error_already_set& err) {
                if (err.matches(st.SchemaMissingKeyError)) {
                    gather_into_missed(err.value());
                    continue;
                }
                if (err.matches(st.SchemaError)) continue;
                throw;
            }
            if (!match_key) continue;

            PathRef child = PathRef::child(path, k);
            try {
                py::object r = run_value(c, e.value, child, value, per_item ? item_below[pick] : nullptr, child_plans);
                if (!r) return {};
                cover_entry(idx);
                store(valid, !ordered, match_key, r);
                break;
            } catch (py::error_already_set& err) {
                if (!err.matches(st.SchemaMissingKeyError)) throw;
                gather_into_missed(err.value());
                cover_entry(idx);
            }
        }
    }

    const bool differ = n_covered != n_required || extra;
    if (differ || (missed && PyList_GET_SIZE(missed.ptr()) > 0)) {
        py::object names = steal(PyList_New(0));
        py::object paths = steal(PyList_New(0));
        if (differ) {
            // The sets as the schema's keys fill them, so that the missing
            // names come in the order their set difference gives.
            py::object required = steal(PySet_New(nullptr));
            py::object coverage = extra ? steal(PySet_New(extra.ptr())) : steal(PySet_New(nullptr));
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!entries[i].required) continue;
                if (PySet_Add(required.ptr(), entries[i].key.ptr()) < 0) throw_error();
                if (covered[i] && PySet_Add(coverage.ptr(), entries[i].key.ptr()) < 0) throw_error();
            }
            add_absent_keys(required, coverage, path.get(st), names, paths);
        }
        report_missed(st, missed, names, paths);
        raise(located_error(st, st.SchemaMissingKeyError, py::make_tuple(paths, names), c.locations));
    }

    if (n_added && static_cast<size_t>(PyDict_GET_SIZE(valid.ptr())) < items.size()) {
        // The keys read were the data's and the added ones: the report
        // names them from the dict they make together.
        py::object read = steal(PyDict_New());
        for (size_t i = 0; i < items.size(); ++i) {
            if (PyDict_SetItem(read.ptr(), items.key(i).ptr(), items.value(i).ptr()) < 0) throw_error();
        }
        refuse_unsupported_keys(st, valid, read, true, path, c.locations);
    }
    refuse_unsupported_keys(st, valid, data, data_exact, path, c.locations);
    return valid;
}

// ---------------------------------------------------------------------------
// Schema objects
// ---------------------------------------------------------------------------

// A schema object's own validation, entered with the object's path.
struct ObjectCheck : Node {
    py::object obj;
    virtual py::object check(Ctx& c, PathRef& path, py::handle data) = 0;
    py::object run(Ctx& c, PathRef& path, py::handle, py::handle data) override { return check(c, path, data); }
};

// A wrapping object around a schema object: hands the object a copy of the
// key path, then runs the object's own validation.
struct WrapObjectNode final : Node {
    ObjectCheck* target = nullptr;
    InstanceAttr path_attr;  // prepared when the object keeps `path` in its instance dict
    bool plain_attrs = false;
    // Reached from another schema object's own validation: a chain of schema
    // objects that leads back to itself passes here, so this step counts
    // against recursion.  Reached from a mapping, the mapping's guard does.
    bool guarded = false;

    py::object run(Ctx& c, PathRef& path, py::handle, py::handle data) override {
        if (guarded) {
            RecursionGuard guard(" while validating data against a schema");
            return step(c, path, data);
        }
        return step(c, path, data);
    }

    PyObject* text_key_of(const State& st, PathRef& path) override;
    bool key_text_known = false;
    PyObject* key_text = nullptr;  // borrowed from the literal's node

private:
    py::object step(Ctx& c, PathRef& path, py::handle data) {
        py::object list = assign_path(c.st, path);
        PathRef own = list ? PathRef::given(list) : PathRef::attr_of(schema);
        return target->check(c, own, data);
    }

    // obj.path = a copy of the path; the list the object then holds, when it
    // is known without reading the attribute back.  When the object's
    // current path list is held by nobody but the object, it is refilled in
    // place: nobody can tell it from a new list, and the collector has one
    // list less to see.
    [[gnu::always_inline]] py::object assign_path(const State& st, PathRef& path) {
        if (plain_attrs) {
            if (py::object dict = path_attr.dict_of(schema)) {
                // Held by the dict and by this lookup alone.
                py::object held = dict_lookup(dict, st.n_path);
                if (held && PyList_CheckExact(held.ptr()) && Py_REFCNT(held.ptr()) == 2) {
                    if (path.fill(st, held)) return held;
                }
                py::object copy = path.take_copy(st);
                if (PyDict_SetItem(dict.ptr(), st.n_path.ptr(), copy.ptr()) < 0) throw_error();
                return copy;
            }
        }
        py::object copy = path.take_copy(st);
        set_attr(schema, st.n_path, copy);
        return {};
    }
};

// Schema.validate on an object that keeps it: the dispatch on the object's
// own schema.
struct SchemaCheck final : ObjectCheck {
    Slot inner;
    py::object check(Ctx& c, PathRef& path, py::handle data) override { return at(inner)->run(c, path, obj, data); }
    py::object check_planned(Ctx& c, PathRef& path, py::handle data, const FillPlan& plan) {
        return at(inner)->run_planned(c, path, obj, data, plan);
    }
    py::object check_placing(Ctx& c, PathRef& path, py::handle data, const DefaultsAt& defaults) {
        return at(inner)->run_placing(c, path, obj, data, defaults);
    }
};

PyObject* WrapObjectNode::text_key_of(const State& st, PathRef& path) {
    if (!key_text_known) {
        // The object's own validation is the dispatch on a text literal,
        // once built (the first try builds it the ordinary way); nodes never
        // change once built, so the answer is kept.
        auto* check = dynamic_cast<SchemaCheck*>(target);
        if (!check || guarded) {
            key_text_known = true;
            return nullptr;
        }
        if (!check->inner.node) return nullptr;
        auto* literal = dynamic_cast<LiteralNode*>(check->inner.node);
        key_text = literal && literal->text ? literal->schema.ptr() : nullptr;
        key_text_known = true;
    }
    if (!key_text) return nullptr;
    assign_path(st, path);
    return key_text;
}

struct DefaultCheck final : ObjectCheck {
    Slot inner;
    py::object check(Ctx& c, PathRef& path, py::handle data) override {
        if (data.is_none()) return get_attr(obj, c.st.n_default);
        return at(inner)->run(c, path, obj, data);
    }
};

struct AndCheck final : ObjectCheck {
    std::vector<Slot> parts;
    py::object check(Ctx& c, PathRef& own, py::handle data) override {
        // Every wrapping object holds a copy of the combinator's path taken
        // before the first validates; none of them changes it, so one copy
        // serves them all.
        PathRef path = PathRef::copy_of(own);
        path.share();
        py::object current = borrow(data);
        for (Slot& part : parts) {
            current = at(part)->run(c, path, py::handle(), current);
            if (!current) return {};
        }
        return current;
    }
};

struct OrCheck final : ObjectCheck {
    std::vector<Slot> alternatives;

    py::object check(Ctx& c, PathRef& own, py::handle data) override {
        if (settled == Settled::unknown) settle(c.st);
        // Data of a built-in type meets text literals and plain types without
        // running any code: the first alternative that takes it decides, and
        // one that takes nothing is tried again below for its report.
        if (settled == Settled::yes && !(Py_TYPE(data.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
            for (const Settled_alt& alt : settled_alts) {
                if (alt.text ? PyUnicode_CheckExact(data.ptr()) && same_text(alt.text, data.ptr())
                             : Py_TYPE(data.ptr()) == alt.type || PyType_IsSubtype(Py_TYPE(data.ptr()), alt.type)) {
                    return borrow(data);
                }
            }
        }
        return try_each(c, own, data);
    }

private:
    // Alternatives that are all exact str literals or plain built-in types
    // are answered in place; they are known from the schemas alone.
    enum class Settled { unknown, no, yes };
    struct Settled_alt {
        PyObject* text;  // borrowed from the slot's schema
        PyTypeObject* type;
    };
    Settled settled = Settled::unknown;
    std::vector<Settled_alt> settled_alts;

    void settle(const State& st) {
        settled = Settled::no;
        std::vector<Settled_alt> alts;
        for (Slot& alt : alternatives) {
            PyObject* s = alt.schema.ptr();
            if (PyUnicode_CheckExact(s)) {
                alts.push_back({s, nullptr});
            } else if (PyType_CheckExact(s) && s != st.chr.ptr() && plain_type(st, alt.schema, st.chr.ptr()) == s) {
                alts.push_back({nullptr, reinterpret_cast<PyTypeObject*>(s)});
            } else {
                return;
            }
        }
        settled_alts = std::move(alts);
        settled = Settled::yes;
    }

    py::object try_each(Ctx& c, PathRef& own, py::handle data) {
        PathRef path = PathRef::copy_of(own);
        path.share();
        // Plain mismatches are kept as records until every alternative has
        // failed; the common case is an early match that needs none.
        SmallVec<OrFailure, 8> failures;
        for (Slot& alt : alternatives) {
            OrFailure f;
            f.schema = alt.schema;
            f.soft.keep = true;
            f.soft.lasting = &path;
            Ctx alt_ctx{c.st, c.locations, c.advanced, &f.soft};
            try {
                py::object r = at(alt)->run(alt_ctx, path, py::handle(), data);
                if (r) return r;
            } catch (py::error_already_set& e) {
                if (!e.matches(c.st.SchemaError)) throw;
                f.error = e.value();
            }
            failures.push_back(std::move(f));
        }
        py::object own_path = borrow(own.get(c.st));
        raise_or_failures(c, own_path, path, failures.data(), failures.size(), data);
    }
};

struct UseCheck final : ObjectCheck {
    py::object fn;
    bool path_aware = false;
    py::object check(Ctx& c, PathRef& path, py::handle data) override {
        return use_apply(c, obj, fn, path_aware ? path.get(c.st) : py::handle(), data);
    }
};

struct ListOfCheck final : ObjectCheck {
    Slot element;
    py::object check(Ctx& c, PathRef& path, py::handle data) override {
        if (!PyList_Check(data.ptr())) return mismatch(c, c.st.SchemaTypeError, path, c.st.text_list, data);
        struct Elements final : ElementCheck {
            Node* node;
            py::object operator()(Ctx& c, PathRef& path, py::handle element) const override {
                return node->run(c, path, py::handle(), element);
            }
        } elements;
        elements.node = at(element);
        py::object list = borrow(path.get(c.st));
        return list_of_apply(c, list, elements, data);
    }
};

// A class with a validate of its own: called as Python code calls it.
struct ForeignCheck final : ObjectCheck {
    py::object check(Ctx& c, PathRef&, py::handle data) override {
        PyObject* args[] = {obj.ptr(), data.ptr(), Py_False, c.locations.ptr(), c.advanced ? Py_True : Py_False};
        return steal(PyObject_VectorcallMethod(c.st.n_validate.ptr(), args, 3, c.st.kw_validate.ptr()));
    }
};

// ---------------------------------------------------------------------------
// Building the tree
// ---------------------------------------------------------------------------

struct Program {
    State& st;
    std::vector<std::unique_ptr<Node>> nodes;
    std::unordered_map<PyObject*, MappingNode*> mappings;  // by schema mapping
    std::unordered_map<PyObject*, ObjectCheck*> objects;   // by schema object

    explicit Program(State& state) : st(state) {}

    template <class T>
    T* make(py::handle schema) {
        auto node = std::make_unique<T>();
        node->schema = borrow(schema);
        node->prog = this;
        T* raw = node.get();
        nodes.push_back(std::move(node));
        return raw;
    }

    // The node of a wrapping object Schema(s).  `nested`: reached from a
    // schema object's own validation rather than from a mapping.
    Node* wrap(py::handle s, bool nested) { return dispatch_of(s, type_of(s), nested); }

    // The node of the dispatch on a schema and its recorded type.
    Node* dispatch_of(py::handle s, py::handle schema_type, bool nested) {
        RecursionGuard guard(" while reading a schema");
        if (is_subclass(schema_type, st.Any)) return make<AnyNode>(s);
        if (is_subclass(schema_type, st.Schema)) {
            auto* node = make<WrapObjectNode>(s);
            node->plain_attrs = node->path_attr.prepare(s, st.n_path);
            node->target = object(s);
            // A class with its own validate runs caller code that may come
            // back here by any route.
            node->guarded = nested || dynamic_cast<ForeignCheck*>(node->target) != nullptr;
            return node;
        }
        if (PyObject* plain = plain_type(st, s, st.chr.ptr())) {
            auto* node = make<TypeNode>(s);
            node->type = plain;
            return node;
        }
        if (is_subclass(schema_type, reinterpret_cast<PyObject*>(&PyDict_Type))) {
            if (PyDict_CheckExact(s.ptr()) || is_exactly(s, st.OrderedDict)) return mapping(s);
            auto* node = make<InterpretedNode>(s);
            node->schema_type = borrow(schema_type);
            return node;
        }
        if (PyCallable_Check(s.ptr())) return make<CallableNode>(s);
        auto* node = make<LiteralNode>(s);
        node->text = PyUnicode_CheckExact(s.ptr());
        return node;
    }

    MappingNode* mapping(py::handle s) {
        auto found = mappings.find(s.ptr());
        if (found != mappings.end()) return found->second;
        auto* node = make<MappingNode>(s);
        mappings.emplace(s.ptr(), node);

        node->any_cls = borrow(module_global(st, st.n_Any));
        node->optional_cls = borrow(module_global(st, st.n_Optional));
        node->plain_markers = node->any_cls.ptr() == st.Any.ptr() && node->optional_cls.ptr() == st.Optional.ptr();

        // The schema's items first, held, then their validators: building
        // them runs caller code (comparisons) that may change the mapping.
        std::vector<std::pair<py::object, py::object>> items;
        if (PyDict_CheckExact(s.ptr())) {
            for_each_dict_item(s, [&](const py::object& k, const py::object& v) { items.emplace_back(k, v); });
        } else {
            py::object iter = steal(PyObject_GetIter(s.ptr()));
            while (PyObject* k = PyIter_Next(iter.ptr())) {
                py::object key = steal(k);
                py::object value = steal(PyObject_GetItem(s.ptr(), k));
                items.emplace_back(key, value);
            }
            if (PyErr_Occurred()) throw_error();
        }
        node->table = steal(PyDict_New());
        std::vector<int> ranks;
        for (auto& [key, value] : items) {
            MappingNode::Entry e;
            e.key = key;
            e.text = PyUnicode_CheckExact(key.ptr());
            e.required = !is_instance(key, node->optional_cls);
            int rank = is_instance(key, node->any_cls) ? 3 : e.required ? 1 : 2;
            py::object index = steal(PyLong_FromSize_t(node->entries.size()));
            // A later equal key replaces an earlier one in the lookup, as
            // it would in the mapping.
            if (PyDict_SetItem(node->table.ptr(), key.ptr(), index.ptr()) < 0) throw_error();
            node->n_required += e.required ? 1 : 0;
            node->entries.push_back(std::move(e));
            ranks.push_back(rank);
        }
        for (size_t i = 0; i < items.size(); ++i) {
            node->entries[i].value.schema = items[i].second;
            node->entries[i].key_check.schema = items[i].first;
            node->tried.push_back(i);
        }
        // Keys of other types that compare by identity (the schema markers
        // among them) never equal a text.
        node->scan_texts = node->entries.size() <= 8;
        for (size_t i = 0; i < node->entries.size() && node->scan_texts; ++i) {
            PyObject* key = node->entries[i].key.ptr();
            if (PyUnicode_CheckExact(key)) node->texts.emplace_back(key, static_cast<Py_ssize_t>(i));
            else node->scan_texts = compares_by_identity(key);
        }
        std::stable_sort(node->tried.begin(), node->tried.end(),
                         [&](size_t a, size_t b) { return ranks[a] < ranks[b]; });
        return node;
    }

    // The own validation of a schema object, by the validate its class keeps.
    ObjectCheck* object(py::handle obj) {
        auto found = objects.find(obj.ptr());
        if (found != objects.end()) return found->second;
        return build(obj, validator_of(st, obj), true);
    }

    // `keep`: the tree reaches the object's check again through the object.
    ObjectCheck* build(py::handle obj, Validator kind, bool keep) {
        ObjectCheck* check = nullptr;
        auto remember = [&](ObjectCheck* made) {
            made->obj = borrow(obj);
            if (keep) objects.emplace(obj.ptr(), made);
        };
        switch (kind) {
            case Validator::schema: {
                auto* c = make<SchemaCheck>(obj);
                check = c;
                remember(check);
                c->inner.schema = get_attr(obj, st.n_schema);
                c->inner.schema_type = get_attr(obj, st.n_schemaType);
                break;
            }
            case Validator::default_: {
                auto* c = make<DefaultCheck>(obj);
                check = c;
                remember(check);
                c->inner.schema = get_attr(obj, st.n_schema);
                c->inner.schema_type = get_attr(obj, st.n_schemaType);
                break;
            }
            case Validator::and_: {
                auto* c = make<AndCheck>(obj);
                check = c;
                remember(check);
                for (auto& part : parts_of(obj)) c->parts.push_back(Slot{part, {}, nullptr});
                break;
            }
            case Validator::or_: {
                auto* c = make<OrCheck>(obj);
                check = c;
                remember(check);
                for (auto& part : parts_of(obj)) c->alternatives.push_back(Slot{part, {}, nullptr});
                break;
            }
            case Validator::use:
            case Validator::path_aware_use: {
                auto* c = make<UseCheck>(obj);
                check = c;
                remember(check);
                c->fn = get_attr(obj, st.n_schema);
                c->path_aware = kind == Validator::path_aware_use;
                break;
            }
            case Validator::list_of: {
                auto* c = make<ListOfCheck>(obj);
                check = c;
                remember(check);
                c->element.schema = get_attr(obj, st.n_schema);
                break;
            }
            case Validator::foreign:
                check = make<ForeignCheck>(obj);
                remember(check);
                break;
        }
        return check;
    }

    // A combinator's schemas, as a list held by the tree.
    std::vector<py::object> parts_of(py::handle obj) {
        py::object schemas = get_attr(obj, st.n_schemas);
        std::vector<py::object> parts;
        for_each_in_tuple(snapshot(schemas), [&](const py::object& part) { parts.push_back(part); });
        return parts;
    }
};

Node* Node::at(Slot& slot) {
    if (!slot.node) {
        const bool nested = dynamic_cast<ObjectCheck*>(this) != nullptr;
        slot.node = slot.schema_type ? prog->dispatch_of(slot.schema, slot.schema_type, nested)
                                     : prog->wrap(slot.schema, nested);
    }
    return slot.node;
}

}  // namespace

py::object validate_compiled_planned(Ctx& c, py::handle self, py::handle data, const FillPlan& plan) {
    Program program(c.st);
    PathRef path = PathRef::attr_of(self);
    if (auto* check = dynamic_cast<SchemaCheck*>(program.object(self))) return check->check_planned(c, path, data, plan);
    return validate_compiled(c, self, Validator::schema, plan.filled(data));
}

py::object validate_compiled_placing(Ctx& c, py::handle self, py::handle data, const DefaultsAt& tree) {
    Program program(c.st);
    PathRef path = PathRef::attr_of(self);
    if (auto* check = dynamic_cast<SchemaCheck*>(program.object(self))) return check->check_placing(c, path, data, tree);
    return validate_compiled(c, self, Validator::schema, tree.filled(data));
}

py::object validate_compiled(Ctx& c, py::handle self, Validator kind, py::handle data) {
    Program program(c.st);
    // The class may reach this validator from its own override: the object
    // itself is then validated by `kind`, and only nested uses of it go
    // through the override.
    ObjectCheck* check = validator_of(c.st, self) == kind ? program.object(self) : program.build(self, kind, false);
    PathRef path = PathRef::attr_of(self);
    return check->check(c, path, data);
}

}  // namespace vandra::shapecheck
