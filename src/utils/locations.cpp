// vandra.utils.locations: location records (file, line, column) of loaded
// YAML data, the loader that records them beside the data, and the merges
// that keep data and location trees in step.
#include "core/core.hpp"
#include "core/dispatch.hpp"
#include "core/iteration.hpp"
#include "core/mappings.hpp"
#include "utils/locations/native.hpp"
#include "core/collector.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // PyMember_GetOne before 3.12
#endif

namespace vandra {
namespace {

// Whether a class still finds SafeLoader's and LocSafeLoader's own
// objects under a set of names, remembered per class version.
struct KeptNamesCache {
    PyTypeObject* type = nullptr;  // compared only
    unsigned int version = 0;
    bool kept = false;
};

struct SuperCache {
    PyTypeObject* type = nullptr;
    unsigned int version = 0;
    Held<> func;
};

struct State : ModuleState {
    Held<> location;          // the Location class
    PyTypeObject* location_type = nullptr;
    Held<> loader;            // the LocSafeLoader class, where super() lookups start
    Held<> basename;          // os.path.basename
    Held<> mutable_mapping;   // collections.abc.MutableMapping
    Held<> mutable_sequence;  // collections.abc.MutableSequence
    Mappings maps;
    Held<> mapping_node, sequence_node, scalar_node;
    Held<> empty_str = py::str("");
    Held<> minus_one = py::int_(-1);
    Held<> empty_tuple = py::tuple();
    HeldStr name_file = intern("file");
    HeldStr name_line = intern("line");
    HeldStr name_column = intern("column");
    HeldStr name_pop = intern("pop");
    HeldStr name_extend = intern("extend");
    HeldStr name_name = intern("name");
    HeldStr name_link = intern("_location_link");
    HeldStr name_document_links = intern("_location_links");
    PyTypeObject* node_link_type = nullptr;
    Held<> node_link_type_ref;
    HeldStr name_loader_file = intern("_file");
    HeldStr name_loader_locations = intern("_locations");
    HeldStr name_start_mark = intern("start_mark");
    HeldStr name_value = intern("value");
    HeldStr name_init = intern("__init__");
    HeldStr name_construct_object = intern("construct_object");
    HeldStr name_construct_document = intern("construct_document");
    Held<> kwnames_deep = py::make_tuple(intern("deep"));
    SuperCache init_cache, document_cache, object_cache;

    // The libyaml composer (a subclass of PyYAML's CParser), or null when
    // PyYAML was built without libyaml.
    Held<> composer_type;
    Held<> guarded_descend;
    Held<> safe_loader;
    Held<> string_io;
    Held<> text_file;
    Held<> non_printable;   // the plain reader's pattern of refused characters
    Held<> parsing_names;   // what the plain reader, scanner, parser and composer define
    Held<> own_parsing_names;  // those of them LocSafeLoader itself defines
    KeptNamesCache parsing_cache;
    // Whether the loader class's `_file` and `_locations` are plain
    // instance attributes (see loader_attr).
    struct {
        PyTypeObject* type = nullptr;
        unsigned int version = 0;
        bool direct = false;
    } loader_attrs_cache;
    HeldStr name_libyaml = intern("_libyaml");
    HeldStr name_check_node = intern("check_node");
    HeldStr name_get_node = intern("get_node");
    HeldStr name_get_single_node = intern("get_single_node");
    HeldStr name_dispose = intern("dispose");
    HeldStr name_resolve = intern("resolve");
    HeldStr name_descend_resolver = intern("descend_resolver");
    HeldStr name_ascend_resolver = intern("ascend_resolver");
    HeldStr name_read = intern("read");
    HeldStr name_search = intern("search");
    HeldStr name_delivered = intern("delivered");
    HeldStr name_last = intern("last");
    HeldStr name_single = intern("single");
    HeldStr name_reread = intern("reread");
    HeldStr name_constructed_objects = intern("constructed_objects");
    HeldStr name_recursive_objects = intern("recursive_objects");
    HeldStr name_state_generators = intern("state_generators");
    HeldStr name_deep_construct = intern("deep_construct");
    HeldStr name_text = intern("text");
    HeldStr name_flow_style = intern("flow_style");
    HeldStr name_end_mark = intern("end_mark");
    HeldStr name_index = intern("index");
    HeldStr name_tag = intern("tag");
    Held<> merge_tag = py::str("tag:yaml.org,2002:merge");
    Held<> mark;  // the plain reader's Mark class
    SuperCache check_node_cache, get_node_cache, single_node_cache, dispose_cache;

    // The native road: taken only where the loader's class constructs and
    // resolves as SafeLoader does, with the stock tables.
    bool native_ready = false;
    bool native_default = true;
    HeldStr name_native = intern("_native_road");
    HeldStr name_get_single_data = intern("get_single_data");
    HeldStr name_yaml_constructors = intern("yaml_constructors");
    HeldStr name_implicit_resolvers = intern("yaml_implicit_resolvers");
    HeldStr name_path_resolvers = intern("yaml_path_resolvers");
    HeldStr name_bool_values = intern("bool_values");
    HeldStr name_nan_value = intern("nan_value");
    HeldStr name_inf_value = intern("inf_value");
    Held<> constructing_names;      // what the constructors and resolvers define
    Held<> own_constructing_names;  // those of them LocSafeLoader defines itself
    Held<> stock_constructors;      // (tag, SafeConstructor's function) pairs the native road builds
    Held<> stock_resolvers;         // first character -> tuple of the resolver's entries
    Held<> pattern_type;            // re.Pattern
    Held<> octal_o_entry;           // the added int entry, once recognised
    Held<> stock_bools;             // SafeConstructor.bool_values as it was
    Held<> decode_base64;           // binascii.a2b_base64
    HeldStr name_check_data = intern("check_data");
    HeldStr name_get_data = intern("get_data");
    HeldStr name_native_stream = intern("native");  // on the composer: see native_stream
    SuperCache single_data_cache, check_data_cache, get_data_cache;
    KeptNamesCache constructing_cache;
};

// A record: a dict followed by its position.  One is made per YAML node,
// so three slots and no instance dict keep it one small object, quick to
// make, copy and free.
struct LocationObject {
    PyDictObject dict;
    PyObject* file;
    PyObject* line;
    PyObject* column;
};

constexpr Py_ssize_t offset_file = offsetof(LocationObject, file);
constexpr Py_ssize_t offset_line = offsetof(LocationObject, line);
constexpr Py_ssize_t offset_column = offsetof(LocationObject, column);
constexpr Py_ssize_t slot_offsets[] = {offset_file, offset_line, offset_column};
const char* const slot_names[] = {"file", "line", "column"};

inline PyObject*& slot_ref(PyObject* obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// May this object take part in a reference cycle?  (As the collector
// judges it: a tuple it has found to hold only atoms no longer counts.)
inline bool may_hold_cycle(PyObject* obj) {
    return PyObject_IS_GC(obj) && (!PyTuple_CheckExact(obj) || PyObject_GC_IsTracked(obj));
}

// A record left untracked while it held only atoms is followed again as
// soon as it gets something that could lead back to it.  The dict's own
// insertion does this for items; the slots do it here.
inline void track_for(PyObject* record, PyObject* value) {
    if (value && !PyObject_GC_IsTracked(record) && may_hold_cycle(value)) PyObject_GC_Track(record);
}

// Stores a new reference to `value` (or nothing) in a slot; the old value
// is released once the slot no longer points to it.
void store_slot(PyObject* record, Py_ssize_t offset, py::handle value) {
    PyObject*& ref = slot_ref(record, offset);
    py::object old = py::reinterpret_steal<py::object>(ref);
    ref = value ? borrow(value).release().ptr() : nullptr;
    track_for(record, ref);
}

// Mappings whose items(), get, setdefault and item access are dict's own:
// the C API stands for them.
bool dict_like(const State& st, py::handle obj) { return st.maps.is_plain(obj); }

[[noreturn]] void missing_slot(PyObject* self, const char* name) {
    py::object type_name = steal(PyType_GetName(Py_TYPE(self)));
    PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute '%s'", type_name.ptr(), name);
    throw_error();
}

void set_position(const State& st, py::handle record, py::handle file, py::handle line, py::handle column) {
    if (Py_TYPE(record.ptr()) == st.location_type) {
        store_slot(record.ptr(), offset_file, file);
        store_slot(record.ptr(), offset_line, line);
        store_slot(record.ptr(), offset_column, column);
    } else {
        set_attr(record, st.name_file, file);
        set_attr(record, st.name_line, line);
        set_attr(record, st.name_column, column);
    }
}

// A new record holds nothing that could take part in a reference cycle, so
// the collector need not follow it until it gets a child or a position
// that could: the dict insertion or the slot that stores one tracks it
// again, as CPython does for its own dicts.  Half the records of a tree
// stay leaves, which no collection then has to walk.
void untrack_while_atomic(py::handle record) {
    PyObject* obj = record.ptr();
    if (PyDict_GET_SIZE(obj) == 0 && !may_hold_cycle(slot_ref(obj, offset_file)) &&
        !may_hold_cycle(slot_ref(obj, offset_line)) && !may_hold_cycle(slot_ref(obj, offset_column))) {
        PyObject_GC_UnTrack(obj);
    }
}

// A new record, as Location() makes it and then positioned, without the
// trip through the class call and __init__: one is made per YAML node.
py::object new_location(const State& st, py::handle file, py::handle line, py::handle column) {
    py::object record = steal(st.location_type->tp_new(st.location_type, st.empty_tuple.ptr(), nullptr));
    set_position(st, record, file, line, column);
    untrack_while_atomic(record);
    return record;
}

py::object new_location(const State& st) { return new_location(st, st.empty_str, st.minus_one, st.minus_one); }

// ---------------------------------------------------------------------------
// Location
// ---------------------------------------------------------------------------

int location_traverse(PyObject* self, visitproc visit, void* arg);

// The module state, from a record of Location or of any subclass of it.
const State& state_of(PyObject* self) {
    py::object cls = type_of(self);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    while (type && type->tp_traverse != location_traverse) type = type->tp_base;
    if (!type) raise(PyExc_TypeError, "not a Location");
    return module_state<State>(borrowed(PyType_GetModule(type)).ptr());
}

int location_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyDict_Type.tp_init(self, args, kwargs) < 0) return -1;
    py::object empty = py::reinterpret_steal<py::object>(PyUnicode_New(0, 0));
    py::object minus_one = py::reinterpret_steal<py::object>(PyLong_FromLong(-1));
    if (!empty || !minus_one) return -1;
    store_slot(self, offset_file, empty);
    store_slot(self, offset_line, minus_one);
    store_slot(self, offset_column, minus_one);
    return 0;
}

PyObject* location_str(PyObject* self) {
    return guard([&] {
        const State& st = state_of(self);
        py::object base = call(st.basename, get_attr(self, st.name_file));
        py::object one = py::int_(1);
        py::object line = steal(PyNumber_Add(get_attr(self, st.name_line).ptr(), one.ptr()));
        py::object column = steal(PyNumber_Add(get_attr(self, st.name_column).ptr(), one.ptr()));
        return steal(PyUnicode_FromFormat("%S line:%S column:%S", base.ptr(), line.ptr(), column.ptr())).release().ptr();
    });
}

PyObject* location_extract(PyObject* self, PyObject*) {
    return guard([&] {
        const State& st = state_of(self);
        py::dict out;
        out[st.name_file] = get_attr(self, st.name_file);
        out[st.name_line] = get_attr(self, st.name_line);
        out[st.name_column] = get_attr(self, st.name_column);
        return out.release().ptr();
    });
}

PyObject* location_get_slot(PyObject* self, void* which) {
    const auto i = reinterpret_cast<intptr_t>(which);
    return guard([&] {
        PyObject* value = slot_ref(self, slot_offsets[i]);
        if (!value) missing_slot(self, slot_names[i]);
        return borrow(value).release().ptr();
    });
}

int location_set_slot(PyObject* self, PyObject* value, void* which) {
    const auto i = reinterpret_cast<intptr_t>(which);
    if (!value && !slot_ref(self, slot_offsets[i])) {
        return guard([&]() -> PyObject* { missing_slot(self, slot_names[i]); }) ? 0 : -1;
    }
    store_slot(self, slot_offsets[i], value);
    return 0;
}

int location_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    for (Py_ssize_t offset : slot_offsets) Py_VISIT(slot_ref(self, offset));
    return PyDict_Type.tp_traverse(self, visit, arg);
}

int location_clear(PyObject* self) {
    for (Py_ssize_t offset : slot_offsets) store_slot(self, offset, py::handle());
    return PyDict_Type.tp_clear(self);
}

void location_dealloc(PyObject* self);

bool is_exact_location(PyObject* obj) { return Py_TYPE(obj)->tp_dealloc == location_dealloc; }

// Records are made one per YAML node, far apart from each other in memory,
// so walking a tree of them waits on memory at every step.  Before the
// children of a record are visited (to copy or to free them), the memory
// each of them needs is requested at once: the waits then overlap instead
// of adding up.  Copying a tree and freeing one both walk it this way.
void prefetch_children(PyObject* record) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // audited: only addresses are read, to prefetch; no item is kept, and
    // nothing here runs Python code (owning the items would touch the very
    // memory the prefetch is there to wait for).
    while (PyDict_Next(record, &pos, &key, &value)) {
        __builtin_prefetch(key);
        __builtin_prefetch(value);
        __builtin_prefetch(reinterpret_cast<char*>(value) + 64);
    }
    pos = 0;
    // audited: as above; a child's type and slots are read in place, and
    // nothing runs Python code before the walk ends.
    while (PyDict_Next(record, &pos, &key, &value)) {
        if (!is_exact_location(value)) continue;
        for (Py_ssize_t offset : slot_offsets) {
            if (PyObject* slot = slot_ref(value, offset)) __builtin_prefetch(slot);
        }
        const char* entries = reinterpret_cast<const char*>(reinterpret_cast<PyDictObject*>(value)->ma_keys);
        __builtin_prefetch(entries);
        __builtin_prefetch(entries + 64);
        __builtin_prefetch(entries + 128);
    }
}

// Frees the position, then hands the rest to dict's own deallocator.
// Subclasses made in Python reach it after their own finalizer and
// attributes are gone, as their base's.
void location_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, location_dealloc)
    {
        // Instances of heap types own a reference to their class.
        py::object type = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self)));
        for (Py_ssize_t offset : slot_offsets) {
            py::object value = py::reinterpret_steal<py::object>(slot_ref(self, offset));
            slot_ref(self, offset) = nullptr;
        }
        if (PyDict_GET_SIZE(self) > 0) prefetch_children(self);
        PyDict_Type.tp_dealloc(self);
    }
    Py_TRASHCAN_END
}

PyGetSetDef location_getset[] = {
    {"file", location_get_slot, location_set_slot, nullptr, reinterpret_cast<void*>(intptr_t{0})},
    {"line", location_get_slot, location_set_slot, nullptr, reinterpret_cast<void*>(intptr_t{1})},
    {"column", location_get_slot, location_set_slot, nullptr, reinterpret_cast<void*>(intptr_t{2})},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef location_methods[] = {
    {"extract", location_extract, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Location: a dict subtype of its own, so that the collector sees its
// position, a subclass made in Python gets everything a subclass of a
// Python class gets (its finalizer, attributes, __slots__), and a record
// is still made and freed without Python code.
py::object make_location_type(const Module& m) {
    static PyType_Slot slots[] = {
        // The call's signature, for inspect and help(); the class has no
        // docstring of its own.
        {Py_tp_doc, const_cast<char*>("Location(*args, **kwargs)\n--\n\n")},
        {Py_tp_init, reinterpret_cast<void*>(location_init)},
        {Py_tp_str, reinterpret_cast<void*>(location_str)},
        {Py_tp_dealloc, reinterpret_cast<void*>(location_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(location_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(location_clear)},
        {Py_tp_getset, location_getset},
        {Py_tp_methods, location_methods},
        {0, nullptr},
    };
    static PyType_Spec spec = {"vandra.utils.locations.Location", sizeof(LocationObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    py::object bases = py::make_tuple(borrow(reinterpret_cast<PyObject*>(&PyDict_Type)));
    py::object type = steal(PyType_FromModuleAndSpec(m.obj().ptr(), &spec, bases.ptr()));
    // What pickling and copying read to carry the position along, as they
    // do for a class with these slots.
    set_attr(type, intern("__slots__"), py::make_tuple("file", "line", "column"));
    set_attr(type, intern("__doc__"), py::none());
    return type;
}

// ---------------------------------------------------------------------------
// location_deepcopy
// ---------------------------------------------------------------------------

// Values that are certainly neither records nor mutable mappings: the
// leaves of most trees, answered without the abstract-class check.
bool plain_leaf(PyObject* obj) {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || obj == Py_None || PyList_CheckExact(obj) ||
           PyFloat_CheckExact(obj) || PyBool_Check(obj) || PyTuple_CheckExact(obj) || PyBytes_CheckExact(obj);
}

// Keys whose hash and equality are the interpreter's own: storing them in
// a new table runs no caller code, and their stored hashes are theirs.
bool atom_key(PyObject* key) {
    return PyUnicode_CheckExact(key) || PyLong_CheckExact(key) || key == Py_None || PyBool_Check(key) ||
           PyFloat_CheckExact(key);
}

// A copy's position is shared with the record copied: only a value that
// could lead back to the copy keeps the collector following it.
bool atomic_position(PyObject* file, PyObject* line, PyObject* column) {
    auto atomic = [](PyObject* v) { return PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || !may_hold_cycle(v); };
    return atomic(file) && atomic(line) && atomic(column);
}

// A table of up to five items fits the smallest size; from six on, filling
// one would grow it (and rehash) on the way.
constexpr Py_ssize_t wide_from = 6;

// An exact dict or record walked as iterating it walks it: each item owned,
// and the interpreter's errors when copying a child (which may run caller
// code through a mapping of another type) changed its size, or changed
// its keys so that more items turn up than it held.
class TableWalk {
public:
    // `foreign` counts the places where caller code may have run so far.
    TableWalk(PyObject* table, std::uint64_t foreign)
        : walk_(borrowed(table)), left_(PyDict_GET_SIZE(table)), started_at_(foreign) {}

    bool next(py::object& key, py::object& value) {
        if (!walk_.next(key, value)) return false;
        if (left_-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        return true;
    }

    // Every item the table held has been met and no caller code ran since
    // the walk began: the table is as it was, with nothing more to meet
    // (one step fewer for the many tables of a single item).
    bool exhausted(std::uint64_t foreign) const { return left_ == 0 && foreign == started_at_; }

private:
    DictWalk walk_;
    Py_ssize_t left_;
    std::uint64_t started_at_;
};

class TreeCopy {
public:
    explicit TreeCopy(const State& st) : st_(st) {}

    py::object copy(py::handle d) {
        PyObject* obj = d.ptr();
        if (Py_TYPE(obj) == st_.location_type) return copy_record(obj);
        if (PyDict_CheckExact(obj)) return copy_dict(obj);
        if (plain_leaf(obj)) return borrow(d);
        return copy_other(d);
    }

private:
    // A record of exactly the Location class: its slots are read in place,
    // as the class's own descriptors do, and owned before anything else
    // runs (making the copy allocates, and a finalizer could reposition
    // the record being copied).
    py::object copy_record(PyObject* src) {
        PyObject* position[3];
        for (int i = 0; i < 3; ++i) {
            position[i] = slot_ref(src, slot_offsets[i]);
            if (!position[i]) missing_slot(src, slot_names[i]);
        }
        py::object file = borrow(position[0]), line = borrow(position[1]), column = borrow(position[2]);
        py::object record = steal(st_.location_type->tp_new(st_.location_type, st_.empty_tuple.ptr(), nullptr));
        // A new record's slots are empty, and it is followed by the
        // collector already.
        PyObject* obj = record.ptr();
        slot_ref(obj, offset_file) = file.release().ptr();
        slot_ref(obj, offset_line) = line.release().ptr();
        slot_ref(obj, offset_column) = column.release().ptr();
        // Half the records of a tree are leaves: no walk for them, and the
        // collector need not follow them either.
        if (PyDict_GET_SIZE(src) > 0) {
            copy_table(src, obj);
        } else if (atomic_position(position[0], position[1], position[2])) {
            PyObject_GC_UnTrack(obj);
        }
        return record;
    }

    py::object copy_dict(PyObject* src) {
        py::object copy = steal(PyDict_New());
        if (PyDict_GET_SIZE(src) > 0) copy_table(src, copy.ptr());
        return copy;
    }

    // Subclasses of Location and mappings of other types, through their
    // attributes and items() as any code would see them.
    py::object copy_other(py::handle d) {
        ++foreign_;
        py::object out;
        if (is_instance(d, st_.location)) {
            out = new_location(st_, get_attr(d, st_.name_file), get_attr(d, st_.name_line),
                                get_attr(d, st_.name_column));
        } else if (is_instance(d, st_.mutable_mapping)) {
            out = py::dict();
        } else {
            return borrow(d);
        }
        RecursionGuard guard(" in location_deepcopy");
        ItemWalk walk(st_.maps, d);
        py::object key, value;
        while (walk.next(key, value)) store(out.ptr(), key, copy(value));
        return out;
    }

    static void store(PyObject* copy, py::handle key, py::handle value) {
        if (PyDict_SetItem(copy, key.ptr(), value.ptr()) < 0) throw_error();
    }

    // The items of an exact dict or record `src`, in its order, into the
    // empty `copy`.
    void copy_table(PyObject* src, PyObject* copy) {
        RecursionGuard guard(" in location_deepcopy");
        TableWalk walk(src, foreign_);
        if (PyDict_GET_SIZE(src) >= wide_from) return copy_wide(walk, src, copy);
        copy_rest(walk, copy);
    }

    void copy_rest(TableWalk& walk, PyObject* copy) {
        py::object key, value;
        while (walk.next(key, value)) {
            py::object child = copy_child(value);
            // Hashing and comparing other keys may run caller code.
            if (!atom_key(key.ptr())) ++foreign_;
            store(copy, key, child);
            if (walk.exhausted(foreign_)) return;
        }
    }

    struct Copied {
        py::object key, child;
        bool shared;
    };

    // A wide table is not filled one insertion at a time (it would grow and
    // rehash on the way).  Its children are copied first, in the walk's
    // order; if no caller code ran meanwhile, the source is as it was
    // walked, and the copy starts as a clone of its table (one allocation,
    // the keys' stored hashes reused, the shared values in place), the
    // copied children then replacing the shared ones.  Storing an atom key
    // later than the walk meets it is seen by no one; at the first other
    // key (whose hashing may run caller code) what was met so far is
    // stored, and the rest one item at a time, as for a narrow table.
    void copy_wide(TableWalk& walk, PyObject* src, PyObject* copy) {
        const std::uint64_t walked_from = foreign_;
        std::vector<Copied> met;
        met.reserve(static_cast<size_t>(PyDict_GET_SIZE(src)));
        py::object key, value;
        while (walk.next(key, value)) {
            py::object child = copy_child(value);
            if (!atom_key(key.ptr())) {
                for (const Copied& c : met) store(copy, c.key, c.child);
                ++foreign_;
                store(copy, key, child);
                return copy_rest(walk, copy);
            }
            const bool shared = child.ptr() == value.ptr();
            met.push_back({std::move(key), std::move(child), shared});
        }
        // (A collector turned back on by caller code could run finalizers
        // at any allocation, unseen.)  Each item is let go of as soon as it
        // is stored, while its memory is still at hand.
        const bool cloned = foreign_ == walked_from && !PyGC_IsEnabled();
        if (cloned && PyDict_Update(copy, src) < 0) throw_error();
        for (Copied& c : met) {
            if (!cloned || !c.shared) store(copy, c.key, c.child);
            c = Copied();
        }
    }

    py::object copy_child(const py::object& value) {
        PyObject* obj = value.ptr();
        if (Py_TYPE(obj) == st_.location_type) return copy_record(obj);
        if (plain_leaf(obj)) return value;
        if (PyDict_CheckExact(obj)) return copy_dict(obj);
        return copy_other(value);
    }

    const State& st_;
    // Counts the places where caller code may have run (see copy_wide).
    std::uint64_t foreign_ = 0;
};

// A copy is a tree: the collector waits until it is made (its walks of the
// many new records would cost as much as the copy itself).
py::object location_deepcopy(Args& a) {
    CollectorPause pause;
    return TreeCopy(a.state<State>()).copy(a[0]);
}

// ---------------------------------------------------------------------------
// Location-aware merging
// ---------------------------------------------------------------------------

bool is_mutable_mapping(const State& st, py::handle obj) {
    return dict_like(st, obj) || is_instance(obj, st.mutable_mapping);
}

bool is_mutable_sequence(const State& st, py::handle obj) {
    return PyList_CheckExact(obj.ptr()) || is_instance(obj, st.mutable_sequence);
}

bool contains(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

// Where both data trees hold a mutable mapping under one key, the merge
// descends into it with the two location branches under that key.  Data
// without records is legitimate: a branch that `locations` lacks is made
// there (so the records of the merged keys are kept), and one that
// `new_locations` lacks reads as empty.
struct Nested {
    py::object current, branch, new_branch;

    bool find(const State& st, py::handle data, py::handle k, py::handle v, py::handle locations,
              py::handle new_locations) {
        if (!is_mutable_mapping(st, v)) return false;
        current = st.maps.get(data, k, py::handle());
        if (!is_mutable_mapping(st, current)) return false;
        branch = st.maps.setdefault(locations, k, py::dict());
        new_branch = st.maps.get(new_locations, k, py::dict());
        return true;
    }
};

void update(const State& st, py::handle data, py::handle new_data, py::handle locations, py::handle new_locations,
            bool list_extend) {
    RecursionGuard guard(" in recursive_location_update");
    ItemWalk walk(st.maps, new_data);
    py::object k, v;
    while (walk.next(k, v)) {
        if (Nested n; n.find(st, data, k, v, locations, new_locations)) {
            update(st, n.current, v, n.branch, n.new_branch, list_extend);
            continue;
        }
        if (list_extend && is_mutable_sequence(st, v)) {
            if (py::object name = st.maps.list_extend_target(k)) {
                py::object target = st.maps.get(data, name, py::handle());
                if (is_mutable_sequence(st, target)) {
                    // The new records follow the existing elements, whatever
                    // records those have.
                    py::object length = py::int_(PyObject_Length(target.ptr()));
                    if (PyErr_Occurred()) throw_error();
                    py::object records = st.maps.setdefault(locations, name, py::dict());
                    ItemWalk moved(st.maps, st.maps.get(new_locations, k, py::dict()));
                    py::object index, record;
                    while (moved.next(index, record)) {
                        set_item(records, steal(PyNumber_Add(length.ptr(), index.ptr())), record);
                    }
                    steal(PyObject_CallMethodOneArg(target.ptr(), st.name_extend.ptr(), v.ptr()));
                    continue;
                }
                // A marker without records of its own moves an empty branch.
                py::object branch = call_method(new_locations, st.name_pop, k, py::dict());
                set_item(new_locations, name, branch);
                k = name;
            }
        }
        set_item(locations, k, st.maps.get(new_locations, k, py::dict()));
        set_item(data, k, v);
    }
}

void check_two_dicts(const State& st, Args& a, const char* message) {
    if (!is_mutable_mapping(st, a[0]) || !is_mutable_mapping(st, a[1])) raise(PyExc_TypeError, message);
}

py::object recursive_location_update(Args& a) {
    const State& st = a.state<State>();
    check_two_dicts(st, a, "recursive_location_update takes two dicts");
    update(st, a[0], a[1], a[2], a[3], a.truth(4));
    return borrow(a[0]);
}

void fill_defaults(const State& st, py::handle data, py::handle new_data, py::handle locations,
                   py::handle new_locations) {
    RecursionGuard guard(" in recursive_location_setdefault");
    ItemWalk walk(st.maps, new_data);
    py::object k, v;
    while (walk.next(k, v)) {
        if (Nested n; n.find(st, data, k, v, locations, new_locations)) {
            fill_defaults(st, n.current, v, n.branch, n.new_branch);
            continue;
        }
        if (!contains(data, k)) {
            set_item(locations, k, st.maps.get(new_locations, k, py::dict()));
            set_item(data, k, v);
        }
    }
}

py::object recursive_location_setdefault(Args& a) {
    const State& st = a.state<State>();
    check_two_dicts(st, a, "recursive_location_setdefault takes two dicts");
    fill_defaults(st, a[0], a[1], a[2], a[3]);
    return borrow(a[0]);
}

// ---------------------------------------------------------------------------
// LocSafeLoader
// ---------------------------------------------------------------------------

// What super(LocSafeLoader, self).<name> finds, unbound: the first
// definition after LocSafeLoader in the instance's class order.
py::object next_in_mro(const State& st, py::handle type, py::handle name) {
    py::object mro = borrow(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_mro);
    const Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr());
    Py_ssize_t i = 0;
    while (i < n && tuple_item(mro, i).ptr() != st.loader.ptr()) ++i;
    if (i == n) raise(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    for (++i; i < n; ++i) {
        py::object base = tuple_item(mro, i);
#if PY_VERSION_HEX >= 0x030C0000
        // Static types keep their dict elsewhere.
        py::object dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base.ptr())));
#else
        py::object dict = borrow(reinterpret_cast<PyTypeObject*>(base.ptr())->tp_dict);
#endif
        if (py::object found = dict_lookup(dict, name)) return found;
    }
    PyErr_Format(PyExc_AttributeError, "'super' object has no attribute '%U'", name.ptr());
    throw_error();
}

// The base method that construct_object calls once per node, remembered
// for the last class it was looked up on.  The class's version tag
// changes whenever the class or any of its bases is changed, so a stale
// entry is never used.
py::object base_method(const State& st, SuperCache& cache, py::handle cls, py::handle name) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (cache.type == type && cache.version != 0 && type->tp_version_tag == cache.version) return cache.func;
    py::object func = next_in_mro(st, cls, name);
    cache.type = type;
    cache.version = type->tp_version_tag;
    cache.func = func;
    return func;
}

// Calls the base class's method on self with the given arguments (the
// last `kwnames` of them by keyword).  args[-1] must be writable scratch
// space, as PY_VECTORCALL_ARGUMENTS_OFFSET allows.
py::object call_super(const State& st, SuperCache& cache, py::handle self, py::handle name, PyObject** args,
                      size_t nargs, PyObject* kwnames) {
    // Owned: a descriptor's __get__ below may reassign self.__class__.
    py::object type = type_of(self);
    py::object func = base_method(st, cache, type, name);
    if (PyFunction_Check(func.ptr())) {
        args[-1] = self.ptr();
        return steal(PyObject_Vectorcall(func.ptr(), args - 1, nargs + 1, kwnames));
    }
    py::object bound = func;
    if (Py_TYPE(func.ptr())->tp_descr_get) {
        bound = steal(Py_TYPE(func.ptr())->tp_descr_get(func.ptr(), self.ptr(), type.ptr()));
    }
    return steal(PyObject_Vectorcall(bound.ptr(), args, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// True when `cls` finds SafeLoader's objects under `safe_names` and
// LocSafeLoader's under `own_names`: nothing in between overrides them.
bool keeps_names(const State& st, KeptNamesCache& cache, py::handle cls, py::handle safe_names,
                 py::handle own_names) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (cache.type == type && cache.version != 0 && type->tp_version_tag == cache.version) return cache.kept;
    bool kept = true;
    for_each_in_tuple(safe_names, [&](const py::object& name) { kept = kept && same_lookup(cls, st.safe_loader, name); });
    for_each_in_tuple(own_names, [&](const py::object& name) { kept = kept && same_lookup(cls, st.loader, name); });
    cache.type = type;
    cache.version = type->tp_version_tag;
    cache.kept = kept;
    return kept;
}

// Does this loader class read, scan, parse and compose as SafeLoader does?
// A subclass that overrides any of it must have its override run, which
// only the plain parser does.
bool parses_plainly(State& st, py::handle cls) {
    return keeps_names(st, st.parsing_cache, cls, st.parsing_names, st.own_parsing_names);
}

// Text that libyaml reads exactly as the plain parser does.  The two part
// ways in a few places, known by kind; a text that could reach one of them
// is read plainly, found in one pass that looks at a character's neighbours
// only where the character itself is rare in datafiles:
// - tabs, which the plain scanner refuses where libyaml takes them (and
//   that refusal is worded and placed by the plain scanner alone);
// - '?' in a text with flow collections: libyaml lets a plain scalar hold
//   it next to flow indicators, the plain scanner ends the scalar there;
// - a comment right after a block scalar's indicators, and directives:
//   libyaml takes a comment there without a space before it;
// - a tag that is '!' alone or runs into an indicator: libyaml gives '!'
//   with empty content the string tag, the plain parser the resolved one;
// - a tag with a second '!' after other than word characters: the plain
//   scanner reads up to that '!' as a handle and refuses it, libyaml takes
//   the whole as a local tag;
// - a byte-order mark after the start: the plain reader counts it in the
//   columns of its line, libyaml does not;
// - a text without a final line break that may end in an empty node (an
//   explicit key or a document start make one): libyaml places the
//   stream's end on a line of its own.
// UTF-16 bytes are read plainly too: libyaml keeps no byte-order mark in
// them where the plain reader keeps one.
template <typename Char>
bool reads_alike(const Char* s, size_t n) {
    // In UTF-8 the other line breaks are several bytes, one of which may be
    // part of any character: there a line ends only at '\n' or '\r', which
    // may make the last line longer than it is, never shorter.
    auto is_break = [](unsigned c) {
        return c == '\n' || c == '\r' || (sizeof(Char) > 1 && (c == 0x85 || c == 0x2028 || c == 0x2029));
    };
    // After anything but a letter or digit a '!' may start a tag (a false
    // alarm only costs the plain road).
    auto starts_token = [&](size_t i) {
        if (i == 0) return true;
        const unsigned p = s[i - 1];
        return !((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z') || (p >= '0' && p <= '9'));
    };
    auto word_char = [](unsigned c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    auto tag_char = [&](unsigned c) { return word_char(c) || c == '!' || c == '<'; };
    auto tag_end = [&](unsigned c) { return c == ' ' || c == '\0' || is_break(c); };
    bool question = false, flow = false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned c = s[i];
        switch (c) {
            case '\t': return false;
            case '?': question = true; break;
            case '[': case '{': flow = true; break;
            case '#': {
                size_t j = i;
                while (j > 0 && i - j < 3 && (s[j - 1] == '+' || s[j - 1] == '-' || (s[j - 1] >= '0' && s[j - 1] <= '9'))) --j;
                if (j > 0 && (s[j - 1] == '|' || s[j - 1] == '>')) return false;
                break;
            }
            case '%':
                if (i == 0 || s[i - 1] >= 0x80 || is_break(s[i - 1])) return false;
                break;
            case '!':
                if (starts_token(i)) {
                    if (i + 1 == n || !tag_char(s[i + 1])) return false;
                    // The plain scanner takes a handle wherever a second
                    // '!' comes before the tag's end, and a handle holds
                    // word characters only.
                    if (s[i + 1] != '<') {
                        size_t j = i + 1;
                        while (j < n && word_char(s[j])) ++j;
                        if (j < n && s[j] != '!' && !tag_end(s[j])) {
                            while (j < n && s[j] != '!' && !tag_end(s[j])) ++j;
                            if (j < n && s[j] == '!') return false;
                        }
                    }
                    // In a flow collection libyaml ends a tag at ',', '['
                    // or ']'; the plain scanner reads them as part of it.
                    for (size_t j = i + 1; flow && j < n && s[j] != ' ' && s[j] != '\t' && !is_break(s[j]); ++j) {
                        if (s[j] == ',' || s[j] == '[' || s[j] == ']') return false;
                    }
                }
                break;
            default:
                if constexpr (sizeof(Char) == 1) {
                    if (c == 0xEF && i > 0 && i + 2 < n && s[i + 1] == 0xBB && s[i + 2] == 0xBF) return false;
                } else {
                    if (c == 0xFEFF && i > 0) return false;
                }
        }
    }
    if (question && flow) return false;
    if (n == 0 || is_break(s[n - 1])) return true;
    if (question) return false;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (s[i] == '-' && s[i + 1] == '-' && s[i + 2] == '-') return false;
    }
    return true;
}

bool libyaml_reads_alike(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()));
        switch (PyUnicode_KIND(text.ptr())) {
            case PyUnicode_1BYTE_KIND: return reads_alike(PyUnicode_1BYTE_DATA(text.ptr()), n);
            case PyUnicode_2BYTE_KIND: return reads_alike(PyUnicode_2BYTE_DATA(text.ptr()), n);
            default: return reads_alike(PyUnicode_4BYTE_DATA(text.ptr()), n);
        }
    }
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(text.ptr()));
    const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(text.ptr()));
    if (size >= 2 && ((data[0] == 0xFF && data[1] == 0xFE) || (data[0] == 0xFE && data[1] == 0xFF))) return false;
    return reads_alike(data, size);
}

// The names that the given classes define (methods and class attributes),
// apart from or only among those that LocSafeLoader defines itself.
py::object defined_names(const State& st, std::initializer_list<std::pair<const char*, const char*>> parts, bool own) {
    py::object loader_dict = get_attr(st.loader, intern("__dict__"));
    py::list names;
    for (const auto& part : parts) {
        py::object cls = import_from(part.first, part.second);
        for_each_in(get_attr(cls, intern("__dict__")), [&](const py::object& name) {
            std::string_view text = utf8(name);
            if (text.size() > 4 && text.starts_with("__") && text.ends_with("__")) return;
            if (contains(loader_dict, name) == own) names.append(name);
        });
    }
    return py::tuple(names);
}

// Those of the plain reader, scanner, parser and composer.
py::object parsing_names(const State& st, bool own) {
    return defined_names(st, {{"yaml.reader", "Reader"}, {"yaml.scanner", "Scanner"}, {"yaml.parser", "Parser"},
                              {"yaml.composer", "Composer"}}, own);
}

// The resolver's step into a child node, taken with a budget of the stack:
// deep input raises RecursionError before libyaml's recursion runs out of
// stack.
py::object guarded_descend(Args& a) {
    const State& st = a.state<State>();
    RecursionGuard guard(" while composing a YAML node");
    return call_method(a[0], st.name_descend_resolver, a[1], a[2]);
}

// The libyaml composer for this loader and stream, or a null object where
// the plain parser must read it.  Its nodes are PyYAML's own node objects
// with the plain parser's lines and columns; tags are resolved by this
// loader's resolver, as the plain composer resolves them.
py::object make_composer(State& st, py::handle self, py::handle text) {
    py::object composer = call(st.composer_type, text);
    set_attr(composer, st.name_resolve, get_attr(self, st.name_resolve));
    // libyaml's composer recurses in C for every level of nesting, with no
    // check of the stack it has left; the resolver step it takes on every
    // level does that check for it.
    py::object descend = steal(PyMethod_New(st.guarded_descend.ptr(), self.ptr()));
    set_attr(composer, st.name_descend_resolver, descend);
    set_attr(composer, st.name_ascend_resolver, get_attr(self, st.name_ascend_resolver));
    set_attr(composer, st.name_text, text);
    set_attr(composer, st.name_delivered, py::int_(0));
    set_attr(composer, st.name_last, py::none());
    set_attr(composer, st.name_single, py::bool_(false));
    set_attr(composer, st.name_reread, py::bool_(false));
    return composer;
}

py::object loader_init(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], stream = a[1];
    py::handle locations = a.get(2, Py_None);
    py::handle file_name = a.get(3, Py_None);
    int named = PyObject_IsTrue(file_name.ptr());
    if (named < 0) throw_error();
    py::object file;
    if (named) {
        file = borrow(file_name);
    } else {
        file = getattr_opt(stream, st.name_name);
        if (!file) file = st.empty_str;
    }
    set_attr(self, st.name_loader_file, file);
    set_attr(self, st.name_loader_locations, locations);
    set_attr(self, st.name_document_links, py::none());

    // The plain reader is always set up, as SafeLoader sets it up: it
    // checks the text (refusing what it refuses, where it does) and is the
    // one that reads the stream again when libyaml cannot be followed.
    py::object source = borrow(stream), text;
    if (st.composer_type && parses_plainly(st, type_of(self))) {
        if (PyUnicode_CheckExact(stream.ptr()) || PyBytes_CheckExact(stream.ptr())) {
            text = borrow(stream);
        } else if (Py_TYPE(stream.ptr()) == reinterpret_cast<PyTypeObject*>(st.string_io.ptr()) ||
                   Py_TYPE(stream.ptr()) == reinterpret_cast<PyTypeObject*>(st.text_file.ptr())) {
            // A text file is read whole (as libyaml would read it); the plain
            // reader gets the same text, under the file's name.
            py::object content = call_method(stream, st.name_read);
            if (PyUnicode_CheckExact(content.ptr())) {
                source = call(st.string_io, content);
                if (py::object name = getattr_opt(stream, st.name_name)) set_attr(source, st.name_name, name);
                // The plain reader refuses such characters only when it
                // reaches them: libyaml must not read past them first.
                if (call_method(st.non_printable, st.name_search, content).is_none()) text = content;
            } else {
                raise(PyExc_TypeError, "a text file must read as str");
            }
        }
    }
    if (text && !libyaml_reads_alike(text)) text = py::object();
    PyObject* args[] = {nullptr, source.ptr()};
    call_super(st, st.init_cache, self, st.name_init, args + 1, 1, nullptr);
    set_attr(self, st.name_libyaml, text ? make_composer(st, self, text) : py::none());
    return py::none();
}

// True when the loader's class reads `_file` and `_locations` from the
// instance dict as the generic attribute access does: nothing of those
// names on the class or its bases.  Remembered per class version, as the
// tag changes whenever the class or a base is changed.
bool reads_loader_attrs_directly(State& st, py::handle self) {
    auto& cache = st.loader_attrs_cache;
    if (Py_TYPE(self.ptr()) == cache.type && cache.version != 0 && Py_TYPE(self.ptr())->tp_version_tag == cache.version) {
        return cache.direct;
    }
    py::object cls = type_of(self);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
#if PY_VERSION_HEX >= 0x030C0000
    const bool has_dict = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
    const bool direct = type->tp_getattro == PyObject_GenericGetAttr && has_dict &&
                        !type_lookup(cls, st.name_loader_file) && !type_lookup(cls, st.name_loader_locations) &&
                        PyUnstable_Type_AssignVersionTag(type) && type->tp_version_tag != 0;
#else
    const bool direct = false;  // no version tag to rely on: the generic read
#endif
    cache.type = type;
    cache.version = type->tp_version_tag;
    cache.direct = direct;
    return direct;
}

// self.<name> for `_file` and `_locations`, read for every node.  The
// generic read first searches the loader's long class order through the
// interpreter's lookup cache, whose slot it shares with whatever other
// lookups land there: where they alternate, every read walks the whole
// order again.  The instance dict gives the same answer without that.
py::object loader_attr(State& st, py::handle self, py::handle name) {
    if (reads_loader_attrs_directly(st, self)) {
        py::object dict = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
        if (PyDict_Check(dict.ptr())) {
            if (py::object found = dict_lookup(dict, name)) return found;
        }
    }
    return get_attr(self, name);
}

// The loader's libyaml composer while it is in use, else a null object.
py::object composer_of(const State& st, py::handle self) {
    py::object composer = getattr_opt(self, st.name_libyaml);
    if (!composer || Py_TYPE(composer.ptr()) != reinterpret_cast<PyTypeObject*>(st.composer_type.ptr())) {
        return py::object();
    }
    return composer;
}

// libyaml words its errors (and its marks) differently, and may refuse
// what the plain parser takes: an error is never raised from its reading.
// Errors that are not failures of the input pass as they are.
void drop_composer_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
    PyErr_Clear();
}

Py_ssize_t delivered(const State& st, py::handle composer) {
    Py_ssize_t n = PyLong_AsSsize_t(get_attr(composer, st.name_delivered).ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

py::object plain_get_node(State& st, py::handle self) {
    PyObject* args[] = {nullptr};
    return call_super(st, st.get_node_cache, self, st.name_get_node, args + 1, 0, nullptr);
}

py::object plain_check_node(State& st, py::handle self) {
    PyObject* args[] = {nullptr};
    return call_super(st, st.check_node_cache, self, st.name_check_node, args + 1, 0, nullptr);
}

// Leaves libyaml for good: the plain parser, which has read nothing yet,
// reads the stream from its start and passes over the documents libyaml
// has already delivered, so that it stands where libyaml stopped.  For a
// stream read document by document it first takes the stream's start, as
// its own check_node does; get_single_node takes it itself.
void fall_back(State& st, py::handle self, Py_ssize_t skip, bool by_document = true) {
    set_attr(self, st.name_libyaml, py::none());
    if (!by_document) return;
    plain_check_node(st, self);
    for (Py_ssize_t i = 0; i < skip; ++i) plain_get_node(st, self);
}

void leave_native_stream(State& st, py::handle self);

py::object loader_check_node(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    leave_native_stream(st, self);
    if (py::object composer = composer_of(st, self)) {
        if (PyObject* ok = PyObject_CallMethodNoArgs(composer.ptr(), st.name_check_node.ptr())) return steal(ok);
        drop_composer_error();
        fall_back(st, self, delivered(st, composer));
    }
    return plain_check_node(st, self);
}

py::object take_node(State& st, py::handle composer, py::handle name, bool single) {
    PyObject* raw = PyObject_CallMethodNoArgs(composer.ptr(), name.ptr());
    if (!raw) return py::object();
    py::object node = steal(raw);
    if (!node.is_none()) {
        set_attr(composer, st.name_delivered, py::int_(delivered(st, composer) + 1));
        set_attr(composer, st.name_last, node);
        set_attr(composer, st.name_single, py::bool_(single));
    }
    return node;
}

py::object loader_get_node(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    leave_native_stream(st, self);
    if (py::object composer = composer_of(st, self)) {
        if (py::object node = take_node(st, composer, st.name_get_node, false)) return node;
        drop_composer_error();
        fall_back(st, self, delivered(st, composer));
    }
    return plain_get_node(st, self);
}

py::object loader_get_single_node(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    leave_native_stream(st, self);
    if (py::object composer = composer_of(st, self)) {
        if (py::object node = take_node(st, composer, st.name_get_single_node, true)) return node;
        drop_composer_error();
        fall_back(st, self, 0, false);
    }
    PyObject* args[] = {nullptr};
    return call_super(st, st.single_node_cache, self, st.name_get_single_node, args + 1, 0, nullptr);
}

py::object loader_dispose(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    // The composer refers back to the loader's resolver: let both go now.
    if (composer_of(st, self)) set_attr(self, st.name_libyaml, py::none());
    PyObject* args[] = {nullptr};
    return call_super(st, st.dispose_cache, self, st.name_dispose, args + 1, 0, nullptr);
}

// ---------------------------------------------------------------------------
// The native road
// ---------------------------------------------------------------------------

// The resolver's implicit entries by first character, as SafeLoader has
// them: the native road resolves plain scalars by these rules, so it runs
// only while the table still holds exactly these entries.
bool resolvers_as_expected(py::handle snapshot) {
    static const struct {
        const char* tag;
        const char* firsts;
        bool empty;
    } rules[] = {
        {"bool", "yYnNtTfFoO", false}, {"float", "-+0123456789.", false}, {"int", "-+0123456789", false},
        {"merge", "<", false},         {"null", "~nN", true},            {"timestamp", "0123456789", false},
        {"value", "=", false},         {"yaml", "!&*", false},
    };
    std::string expected_firsts;
    for (const auto& rule : rules) {
        for (const char* c = rule.firsts; *c; ++c) {
            if (expected_firsts.find(*c) == std::string::npos) expected_firsts.push_back(*c);
        }
    }
    if (PyDict_GET_SIZE(snapshot.ptr()) != static_cast<Py_ssize_t>(expected_firsts.size()) + 1) return false;
    auto check = [&](py::handle first, char c, bool empty) {
        py::object entries = dict_lookup(snapshot, first);
        if (!entries) return false;
        Py_ssize_t i = 0;
        bool ok = true;
        for (const auto& rule : rules) {
            if (!(empty ? rule.empty : std::strchr(rule.firsts, c) != nullptr)) continue;
            if (i >= PyTuple_GET_SIZE(entries.ptr())) return false;
            py::object entry = tuple_item(entries, i++);
            if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return false;
            std::string tag = std::string("tag:yaml.org,2002:") + rule.tag;
            ok = ok && PyUnicode_Check(tuple_item(entry, 0).ptr()) && utf8(tuple_item(entry, 0)) == tag;
        }
        return ok && i == PyTuple_GET_SIZE(entries.ptr());
    };
    for (char c : expected_firsts) {
        if (!check(py::str(std::string(1, c)), c, false)) return false;
    }
    return check(py::str(""), 0, true);
}

// A linter adds to the resolver, for the characters that start a number,
// a second int pattern that is the stock one and also takes "0o" octals.
// Recognised by its exact pattern, it is the one entry the native road
// follows beyond the stock ones (see Request::octal_o).
constexpr std::string_view octal_o_firsts = "-+0123456789";
constexpr std::string_view octal_o_pattern =
    "^(?:[-+]?0b[0-1_]+\n"
    "               |[-+]?0o?[0-7_]+\n"
    "               |[-+]?0[0-7_]+\n"
    "               |[-+]?(?:0|[1-9][0-9_]*)\n"
    "               |[-+]?0x[0-9a-fA-F_]+\n"
    "               |[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$";

bool is_octal_o_entry(State& st, py::handle entry) {
    if (st.octal_o_entry && entry.ptr() == st.octal_o_entry.ptr()) return true;
    if (!st.pattern_type || !PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 2) return false;
    py::object tag = tuple_item(entry, 0);
    py::object regex = tuple_item(entry, 1);
    if (!PyUnicode_CheckExact(tag.ptr()) || utf8(tag) != "tag:yaml.org,2002:int") return false;
    if (Py_TYPE(regex.ptr()) != reinterpret_cast<PyTypeObject*>(st.pattern_type.ptr())) return false;
    py::object pattern = get_attr(regex, intern("pattern"));
    if (!PyUnicode_CheckExact(pattern.ptr()) || utf8(pattern) != octal_o_pattern) return false;
    // re.VERBOSE with the str pattern's re.UNICODE.
    py::object flags = get_attr(regex, intern("flags"));
    if (!PyLong_CheckExact(flags.ptr()) || PyLong_AsLong(flags.ptr()) != 96) return false;
    st.octal_o_entry = borrow(entry);
    return true;
}

// Readies the native road at module load: what SafeLoader's constructor
// and resolver look like now is what the road must still find at a load.
void prepare_native(State& st) {
    if (!native_yaml::available() || !st.composer_type) return;
    st.constructing_names = defined_names(st, {{"yaml.constructor", "BaseConstructor"}, {"yaml.constructor", "SafeConstructor"},
                                               {"yaml.resolver", "BaseResolver"}, {"yaml.resolver", "Resolver"}}, false);
    st.own_constructing_names = defined_names(st, {{"yaml.constructor", "BaseConstructor"}, {"yaml.constructor", "SafeConstructor"},
                                                   {"yaml.resolver", "BaseResolver"}, {"yaml.resolver", "Resolver"}}, true);
    py::object safe = import_from("yaml.constructor", "SafeConstructor");
    py::list constructors;
    for (const char* kind : {"null", "bool", "int", "float", "str", "seq", "map", "timestamp", "binary", "set", "omap",
                             "pairs"}) {
        py::object function = getattr_opt(safe, py::str(std::string("construct_yaml_") + kind));
        if (!function) return;
        constructors.append(py::make_tuple(py::str(std::string("tag:yaml.org,2002:") + kind), function));
    }
    st.stock_constructors = py::tuple(constructors);
    st.decode_base64 = import_from("binascii", "a2b_base64");
    py::object table = get_attr(st.safe_loader, st.name_implicit_resolvers);
    if (!PyDict_CheckExact(table.ptr())) return;
    st.pattern_type = import_from("re", "Pattern");
    py::dict resolvers;
    for_each_dict_item(table, [&](const py::object& first, const py::object& entries) {
        py::object kept = snapshot(entries);
        const Py_ssize_t n = PyTuple_GET_SIZE(kept.ptr());
        // The linter's entry, where it was added before this module loaded.
        if (n > 1 && PyUnicode_Check(first.ptr()) && utf8(first).size() == 1 &&
            octal_o_firsts.find(utf8(first)[0]) != std::string_view::npos && is_octal_o_entry(st, tuple_item(kept, n - 1))) {
            kept = steal(PyTuple_GetSlice(kept.ptr(), 0, n - 1));
        }
        resolvers[first] = kept;
    });
    if (!resolvers_as_expected(resolvers)) return;
    st.stock_resolvers = resolvers;
    py::object bools = get_attr(st.safe_loader, st.name_bool_values);
    if (!PyDict_CheckExact(bools.ptr())) return;
    st.stock_bools = steal(PyDict_Copy(bools.ptr()));
    const char* const words[] = {"yes", "no", "true", "false", "on", "off"};
    if (PyDict_GET_SIZE(bools.ptr()) != 6) return;
    for (int i = 0; i < 6; ++i) {
        py::object found = dict_lookup(bools, py::str(words[i]));
        if (!found || found.ptr() != (i % 2 == 0 ? Py_True : Py_False)) return;
    }
    st.native_ready = true;
}

// Does this class construct and resolve as SafeLoader does, every method
// and table the native road stands in for untouched?  The methods are
// remembered per class version; the tables are dicts that can change in
// place, so their entries are compared at every load.
bool constructs_natively(State& st, py::handle cls, bool& octal_o) {
    if (!keeps_names(st, st.constructing_cache, cls, st.constructing_names, st.own_constructing_names)) {
        return false;
    }

    py::object constructors = get_attr(cls, st.name_yaml_constructors);
    if (!PyDict_Check(constructors.ptr())) return false;
    bool stock = true;
    for_each_in_tuple(st.stock_constructors, [&](const py::object& pair) {
        py::object found = dict_lookup(constructors, tuple_item(pair, 0));
        stock = stock && found && found.ptr() == tuple_item(pair, 1).ptr();
    });
    if (!stock) return false;

    py::object paths = get_attr(cls, st.name_path_resolvers);
    if (!PyDict_Check(paths.ptr()) || PyDict_GET_SIZE(paths.ptr()) != 0) return false;

    py::object resolvers = get_attr(cls, st.name_implicit_resolvers);
    if (!PyDict_CheckExact(resolvers.ptr()) || PyDict_GET_SIZE(resolvers.ptr()) != PyDict_GET_SIZE(st.stock_resolvers.ptr())) {
        return false;
    }
    size_t added = 0;  // first characters that end with the linter's entry
    for_each_dict_item(st.stock_resolvers, [&](const py::object& first, const py::object& entries) {
        if (!stock) return;
        py::object now = dict_lookup(resolvers, first);
        const Py_ssize_t n = PyTuple_GET_SIZE(entries.ptr());
        if (!now || !PyList_CheckExact(now.ptr()) ||
            (PyList_GET_SIZE(now.ptr()) != n && PyList_GET_SIZE(now.ptr()) != n + 1)) {
            stock = false;
            return;
        }
        for_each_in_tuple(entries, [&](const py::object& entry, Py_ssize_t i) {
            stock = stock && i < PyList_GET_SIZE(now.ptr()) && list_item_is(now, i, entry);
        });
        if (stock && PyList_GET_SIZE(now.ptr()) == n + 1) {
            const std::string_view c = PyUnicode_Check(first.ptr()) ? utf8(first) : std::string_view();
            stock = c.size() == 1 && octal_o_firsts.find(c[0]) != std::string_view::npos &&
                    is_octal_o_entry(st, list_item(now, n));
            ++added;
        }
    });
    if (!stock || (added != 0 && added != octal_o_firsts.size())) return false;
    octal_o = added != 0;

    py::object bools = get_attr(cls, st.name_bool_values);
    if (!PyDict_CheckExact(bools.ptr()) || PyDict_GET_SIZE(bools.ptr()) != PyDict_GET_SIZE(st.stock_bools.ptr())) {
        return false;
    }
    for_each_dict_item(st.stock_bools, [&](const py::object& word, const py::object& value) {
        py::object now = stock ? dict_lookup(bools, word) : py::object();
        stock = stock && now && now.ptr() == value.ptr();
    });
    return stock;
}

py::object native_record(const void* ctx, py::handle file, py::handle line, py::handle column) {
    return new_location(*static_cast<const State*>(ctx), file, line, column);
}

// What a native load reads from the loader, and the request made of it.
struct NativeInputs {
    py::object cls, locations, file, nan_value, inf_value, text;
    bool recording = false;
    bool octal_o = false;

    native_yaml::Request request(const State& st) const {
        native_yaml::Request request;
        request.text = text;
        request.file = file;
        request.recording = recording;
        request.nan_value = nan_value;
        request.inf_value = inf_value;
        request.octal_o = octal_o;
        request.decode_base64 = st.decode_base64;
        request.new_record = native_record;
        request.ctx = &st;
        return request;
    }
};

// Whether the loader, reading through `composer`, may take the native road
// now; fills `in` with what the road reads.
bool native_inputs(State& st, py::handle self, py::handle composer, NativeInputs& in) {
    in.cls = type_of(self);
    if (!truth(get_attr(in.cls, st.name_native))) return false;
    in.locations = loader_attr(st, self, st.name_loader_locations);
    in.recording = !in.locations.is_none();
    if (in.recording && !PyDict_CheckExact(in.locations.ptr())) return false;
    if (!constructs_natively(st, in.cls, in.octal_o)) return false;
    in.text = get_attr(composer, st.name_text);
    if (!PyUnicode_Check(in.text.ptr()) && !PyBytes_Check(in.text.ptr())) return false;
    in.file = loader_attr(st, self, st.name_loader_file);
    in.nan_value = get_attr(self, st.name_nan_value);
    in.inf_value = get_attr(self, st.name_inf_value);
    return true;
}

// Stores a document's records in the container.
void keep_records(py::handle locations, py::handle records) {
    for_each_dict_item(records, [&](const py::object& key, const py::object& record) {
        if (PyDict_SetItem(locations.ptr(), key.ptr(), record.ptr()) < 0) throw_error();
    });
}

// The data of the loader's single document from the native road, or a
// null object where the loader must take its other roads.
py::object native_single_data(State& st, py::handle self) {
    if (!st.native_ready) return py::object();
    py::object composer = composer_of(st, self);
    if (!composer || delivered(st, composer) != 0) return py::object();
    NativeInputs in;
    if (!native_inputs(st, self, composer, in)) return py::object();
    native_yaml::Result result = native_yaml::load_single(in.request(st));
    if (!result.taken) return py::object();
    if (in.recording) keep_records(in.locations, result.records);
    // The stream is read: neither road reads it again.
    set_attr(self, st.name_libyaml, py::none());
    return std::move(result.data);
}

py::object loader_get_single_data(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    leave_native_stream(st, self);
    if (py::object data = native_single_data(st, self)) return data;
    PyObject* args[] = {nullptr};
    return call_super(st, st.single_data_cache, self, st.name_get_single_data, args + 1, 0, nullptr);
}

// A stream read document by document (check_data, get_data) is built
// whole by the native road at the first of these calls, before anything is
// read, and its documents are handed out one at a time: each document's
// records enter the container when its data are delivered, as the other
// roads put them there while they construct it.  Either every document is
// built natively or none is, so a decline leaves the stream to the other
// roads from its start.  The state is kept on the composer, which the
// loader lets go when it leaves libyaml:
//   (documents still to deliver, last first; how many there were;
//    and what the road read: container, file, NaN, infinity, octal_o)
// Where the loader changes what the road read, or its reading is taken up
// by the node methods, the plain parser takes over after the documents
// already delivered.
enum NativeStreamSlot : Py_ssize_t { pending_slot, total_slot, locations_slot, file_slot, nan_slot, inf_slot, octal_slot,
                                     stream_slots };

// Is this the state native_stream() made?  The composer's attributes can
// be reached from Python; anything else there is not followed.
bool is_native_stream(py::handle stream) {
    return PyTuple_CheckExact(stream.ptr()) && PyTuple_GET_SIZE(stream.ptr()) == stream_slots &&
           PyList_CheckExact(tuple_item(stream, pending_slot).ptr()) && PyLong_CheckExact(tuple_item(stream, total_slot).ptr());
}

Py_ssize_t native_delivered(py::handle stream) {
    py::object total = tuple_item(stream, total_slot);
    return PyLong_AsSsize_t(total.ptr()) - PyList_GET_SIZE(tuple_item(stream, pending_slot).ptr());
}

void leave_native_stream(State& st, py::handle self) {
    py::object composer = composer_of(st, self);
    if (!composer) return;
    py::object stream = getattr_opt(composer, st.name_native_stream);
    if (!stream || !is_native_stream(stream)) return;
    fall_back(st, self, native_delivered(stream));
}

// The loader's native stream (started here when nothing is read yet), or a
// null object where the loader takes its other roads.
py::object native_stream(State& st, py::handle self) {
    if (!st.native_ready) return py::object();
    py::object composer = composer_of(st, self);
    if (!composer) return py::object();
    py::object stream = getattr_opt(composer, st.name_native_stream);
    NativeInputs in;
    if (stream) {
        if (!is_native_stream(stream)) return py::object();  // declined
        auto same = [&](NativeStreamSlot slot, py::handle now) { return tuple_item(stream, slot).ptr() == now.ptr(); };
        if (native_inputs(st, self, composer, in) && same(locations_slot, in.locations) && same(file_slot, in.file) &&
            same(nan_slot, in.nan_value) && same(inf_slot, in.inf_value) &&
            same(octal_slot, in.octal_o ? Py_True : Py_False)) {
            return stream;
        }
        fall_back(st, self, native_delivered(stream));
        return py::object();
    }
    if (delivered(st, composer) != 0 || !native_inputs(st, self, composer, in)) return py::object();
    native_yaml::Result result = native_yaml::load_stream(in.request(st));
    if (!result.taken) {
        set_attr(composer, st.name_native_stream, py::none());
        return py::object();
    }
    const Py_ssize_t total = PyList_GET_SIZE(result.data.ptr());
    py::list pending;
    for (Py_ssize_t i = total - 1; i >= 0; --i) {
        pending.append(py::make_tuple(list_item(result.data, i), in.recording ? list_item(result.records, i) : py::none()));
    }
    stream = py::make_tuple(pending, total, in.locations, in.file, in.nan_value, in.inf_value, py::bool_(in.octal_o));
    set_attr(composer, st.name_native_stream, stream);
    return stream;
}

py::object loader_check_data(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    if (py::object stream = native_stream(st, self)) {
        return py::bool_(PyList_GET_SIZE(tuple_item(stream, pending_slot).ptr()) != 0);
    }
    PyObject* args[] = {nullptr};
    return call_super(st, st.check_data_cache, self, st.name_check_data, args + 1, 0, nullptr);
}

py::object loader_get_data(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0];
    if (py::object stream = native_stream(st, self)) {
        py::object pending = tuple_item(stream, pending_slot);
        const Py_ssize_t n = PyList_GET_SIZE(pending.ptr());
        if (n == 0) return py::none();
        py::object document = list_item(pending, n - 1);
        if (PyList_SetSlice(pending.ptr(), n - 1, n, nullptr) < 0) throw_error();
        if (!PyTuple_CheckExact(document.ptr()) || PyTuple_GET_SIZE(document.ptr()) != 2) {
            raise(PyExc_RuntimeError, "the loader's documents were changed while it read them");
        }
        py::object records = tuple_item(document, 1);
        if (PyDict_CheckExact(records.ptr())) keep_records(tuple_item(stream, locations_slot), records);
        return tuple_item(document, 0);
    }
    PyObject* args[] = {nullptr};
    return call_super(st, st.get_data_cache, self, st.name_get_data, args + 1, 0, nullptr);
}

// What the recording keeps on a node: its own record and the record (or
// the container) that its records go into.  PyYAML makes so many nodes that
// their attribute layout is frozen with room for one more attribute only;
// a second one would give every node an instance dict of its own, which
// costs more than all the rest of the recording.  So the two links travel
// together in one small object under one attribute.  It is not followed by
// the collector, which would cost the load half its speed: a collection
// would follow every link of the tree being built.  Yet its records can
// lead back to nodes, since a scalar's data is the key its record is filed
// under, and a constructor of the caller's may put the node itself into
// the data.  So a link holds its records only while its document is being
// constructed (see DocumentLinks); after that, any such cycle runs through
// objects that the collector sees.
struct NodeLink {
    PyObject_HEAD
    py::object record;
    py::object parent;
    // The DocumentLinks list it is in; null once its document is built,
    // when it holds nothing any more.
    py::object document;
};

void node_link_dealloc(PyObject* self) {
    auto* link = reinterpret_cast<NodeLink*>(self);
    py::object type = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    link->record.~object();
    link->parent.~object();
    link->document.~object();
    PyObject_Free(self);
}

py::object make_node_link_type() {
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(node_link_dealloc)},
        {0, nullptr},
    };
    PyType_Spec spec = {"vandra.utils.locations.NodeLink", sizeof(NodeLink), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return steal(PyType_FromSpec(&spec));
}

// The node's link object, or a null object when it has none.
py::object find_link(const State& st, py::handle node) {
    py::object found = getattr_opt(node, st.name_link);
    if (found && Py_TYPE(found.ptr()) != st.node_link_type) return py::object();
    return found;
}

NodeLink& as_link(py::handle link) { return *reinterpret_cast<NodeLink*>(link.ptr()); }

// The links made while the loader constructs one document, each let go of
// its records once the document is built (or has failed).  The list is
// kept on the loader, so that construct_object, called through Python,
// finds it; the one it replaces (a document constructed inside another)
// is put back after.
class DocumentLinks {
public:
    DocumentLinks(const State& st, py::handle loader)
        : st_(st), loader_(borrow(loader)), previous_(getattr_opt(loader, st.name_document_links)) {
        set_attr(loader, st.name_document_links, links_);
    }
    DocumentLinks(const DocumentLinks&) = delete;
    DocumentLinks& operator=(const DocumentLinks&) = delete;

    // Runs while an error may be pending or an exception unwinds: releasing
    // the records may run finalizers, which must not see that error.
    ~DocumentLinks() {
        py::object pending = take_error();
        py::handle previous = previous_ ? previous_ : py::handle(Py_None);
        if (PyObject_SetAttr(loader_.ptr(), st_.name_document_links.ptr(), previous.ptr()) < 0) {
            PyErr_WriteUnraisable(loader_.ptr());
        }
        for_each_in_list(links_, [&](const py::object& item) {
            if (Py_TYPE(item.ptr()) != st_.node_link_type) return;
            NodeLink& link = as_link(item);
            link.record = py::object();
            link.parent = py::object();
            link.document = py::object();
        });
        restore_error(pending);
    }

    py::handle links() const { return links_; }

private:
    const State& st_;
    py::object loader_;
    py::list links_;
    py::object previous_;
};

// Where the links made for one node go: the list of the document being
// constructed.  The node's own link knows it; only a node without one
// (content reached through a merge key) has it looked up on the loader,
// since an attribute read through the loader's long class order, once per
// node, would cost more than keeping the list itself.  Outside a document
// there is none; nothing recorded there could reach a tree, so no link is
// made.
class Linking {
public:
    explicit Linking(py::handle loader) : loader_(loader) {}
    explicit Linking(const DocumentLinks& document) : links_(borrow(document.links())), looked_(true) {}

    void known(const py::object& links) {
        if (!links) return;
        links_ = links;
        looked_ = true;
    }

    py::handle document(const State& st) {
        if (!looked_) {
            looked_ = true;
            py::object found = getattr_opt(loader_, st.name_document_links);
            if (found && PyList_CheckExact(found.ptr())) links_ = std::move(found);
        }
        return links_;
    }

private:
    py::handle loader_;
    py::object links_;
    bool looked_ = false;
};

// The node's link object, made when the node has none yet (or only one of
// a document already built); a null object outside a document.
py::object link_of(const State& st, Linking& linking, py::handle node) {
    py::object found = find_link(st, node);
    if (found && as_link(found).document) return found;
    py::handle links = linking.document(st);
    if (!links) return py::object();
    if (!found) {
        auto* link = PyObject_New(NodeLink, st.node_link_type);
        if (!link) throw_error();
        found = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(link));
        new (&link->record) py::object();
        new (&link->parent) py::object();
        new (&link->document) py::object();
        set_attr(node, st.name_link, found);
    }
    if (PyList_Append(links.ptr(), found.ptr()) < 0) throw_error();
    as_link(found).document = borrow(links);
    return found;
}

py::object construct_document(State& st, py::handle self, py::handle node, const DocumentLinks& document) {
    py::object locations = get_attr(self, st.name_loader_locations);
    if (!locations.is_none()) {
        Linking linking(document);
        if (py::object link = link_of(st, linking, node)) as_link(link).parent = locations;
    }
    PyObject* args[] = {nullptr, node.ptr()};
    return call_super(st, st.document_cache, self, st.name_construct_document, args + 1, 1, nullptr);
}

py::object loader_construct_document(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    DocumentLinks document(st, self);
    py::object composer = composer_of(st, self);
    if (!composer) return construct_document(st, self, node, document);
    PyObject* data = guard([&] { return construct_document(st, self, node, document).release().ptr(); });
    py::object built, failure;
    if (data) {
        // A document whose records this road cannot place as the plain
        // road does (see place_empty_flow_values) is built again from the
        // plain parser's nodes, as a failed one is.
        built = steal(data);
        if (!truth(get_attr(composer, st.name_reread))) return built;
        set_attr(composer, st.name_reread, py::bool_(false));
        if (get_attr(composer, st.name_last).ptr() != node.ptr()) return built;
    } else {
        // A document that libyaml composed failed to construct: the error
        // must be the plain path's, marks and all.  The plain parser
        // composes the same document again and the constructor, reset as a
        // fresh one is, builds it from that.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_error();
        failure = take_error();
        if (get_attr(composer, st.name_last).ptr() != node.ptr()) raise(failure);
    }
    const bool single = truth(get_attr(composer, st.name_single));
    fall_back(st, self, delivered(st, composer) - 1, !single);
    set_attr(self, st.name_constructed_objects, py::dict());
    set_attr(self, st.name_recursive_objects, py::dict());
    set_attr(self, st.name_state_generators, py::list());
    set_attr(self, st.name_deep_construct, py::bool_(false));
    py::object plain_node;
    if (single) {
        PyObject* args[] = {nullptr};
        plain_node = call_super(st, st.single_node_cache, self, st.name_get_single_node, args + 1, 0, nullptr);
    } else {
        plain_node = plain_get_node(st, self);
    }
    if (plain_node.is_none()) {
        if (failure) raise(failure);
        return built;
    }
    return construct_document(st, self, plain_node, document);
}

enum class NodeKind { scalar, mapping, sequence, other };

NodeKind kind_of(const State& st, py::handle node) {
    auto exactly = [&](const Held<>& cls) { return reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())) == cls.ptr(); };
    if (exactly(st.scalar_node)) return NodeKind::scalar;
    if (exactly(st.mapping_node)) return NodeKind::mapping;
    if (exactly(st.sequence_node)) return NodeKind::sequence;
    if (is_instance(node, st.mapping_node)) return NodeKind::mapping;
    if (is_instance(node, st.sequence_node)) return NodeKind::sequence;
    if (is_instance(node, st.scalar_node)) return NodeKind::scalar;
    return NodeKind::other;
}

// The composer's text as str, decoded once where it was given as bytes.
py::object composer_text(const State& st, py::handle composer) {
    py::object text = get_attr(composer, st.name_text);
    if (PyBytes_Check(text.ptr())) {
        text = steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr()), "strict"));
        set_attr(composer, st.name_text, text);
    }
    return text;
}

Py_ssize_t mark_number(py::handle mark, py::handle name) {
    Py_ssize_t n = PyLong_AsSsize_t(get_attr(mark, name).ptr());
    if (n == -1 && PyErr_Occurred()) throw_error();
    return n;
}

// Where the plain parser marks an empty flow-mapping value, from the
// value's libyaml mark `until` and its key's end mark (`at`, `line`,
// `column`, moved to the plain mark).  Between the two stand only blanks,
// line breaks, comments and the one ':' after the key; anything else means
// the key's end mark is not this key's text: the key is an alias, whose
// node is the anchored one, which stands elsewhere in the text.
enum class FlowValue { moved, stays, elsewhere };

FlowValue empty_flow_value_place(PyObject* text, Py_ssize_t until, Py_ssize_t& at, Py_ssize_t& line,
                                 Py_ssize_t& column) {
    if (at > until) return FlowValue::elsewhere;
    if (!native_yaml::empty_flow_value_mark(text, until, at, line, column)) {
        return at < until ? FlowValue::elsewhere : FlowValue::stays;
    }
    Py_ssize_t rest = at, rest_line = line, rest_column = column;
    if (native_yaml::empty_flow_value_mark(text, until, rest, rest_line, rest_column) || rest < until) {
        return FlowValue::elsewhere;
    }
    return FlowValue::moved;
}

// libyaml marks an empty value of a flow mapping where the token after it
// starts; the plain parser marks it right after the ':' before it.  That
// ':' is the first thing after the key, past blanks, line breaks and
// comments; the value gets the plain mark.  (libyaml counts no leading
// byte-order mark in its indexes, and neither line breaks nor columns
// differ between the two here: the texts where they would are read
// plainly.)  After an alias key that ':' cannot be found on this road, as
// libyaml's nodes keep no mark of an alias: the document is then built
// again from the plain parser's nodes.
void place_empty_flow_values(const State& st, py::handle composer, py::handle children) {
    py::object text;
    for_each_in_tuple(children, [&](py::handle pair_obj) {
        py::object pair = steal(PySequence_Tuple(pair_obj.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) return;
        py::object key = tuple_item(pair, 0), value = tuple_item(pair, 1);
        if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(st.scalar_node.ptr())) return;
        py::object content = get_attr(value, st.name_value);
        if (!PyUnicode_Check(content.ptr()) || PyUnicode_GET_LENGTH(content.ptr()) != 0) return;
        py::object start = get_attr(value, st.name_start_mark);
        const Py_ssize_t until = mark_number(start, st.name_index);
        if (until != mark_number(get_attr(value, st.name_end_mark), st.name_index)) return;  // a tag or anchor
        if (!text) text = composer_text(st, composer);
        py::object key_end = get_attr(key, st.name_end_mark);
        Py_ssize_t at = mark_number(key_end, st.name_index);
        Py_ssize_t line = mark_number(key_end, st.name_line);
        Py_ssize_t column = mark_number(key_end, st.name_column);
        const FlowValue place = empty_flow_value_place(text.ptr(), until, at, line, column);
        if (place == FlowValue::elsewhere) set_attr(composer, st.name_reread, py::bool_(true));
        if (place != FlowValue::moved) return;
        py::object mark = call(st.mark, get_attr(start, st.name_name), py::int_(at), py::int_(line),
                               py::int_(column), py::none(), py::none());
        set_attr(value, st.name_start_mark, mark);
        set_attr(value, st.name_end_mark, mark);
    });
}

// Asked for every key whose value is a collection: the length tells most
// tags apart before their text is compared.
bool is_merge_key(const State& st, py::handle key) {
    py::object tag = getattr_opt(key, st.name_tag);
    if (!tag || !PyUnicode_CheckExact(tag.ptr())) return false;
    if (tag.ptr() == st.merge_tag.ptr()) return true;
    return PyUnicode_GET_LENGTH(tag.ptr()) == PyUnicode_GET_LENGTH(st.merge_tag.ptr()) &&
           PyUnicode_Compare(tag.ptr(), st.merge_tag.ptr()) == 0;
}

// The pairs that a merge key brings in are flattened into the merging
// mapping without their own mapping node being constructed, so nothing
// places their empty flow values on the way; they are placed here, where
// the merge is first seen, before it is flattened, and through the merges
// of the merged mappings too (which the flattening follows as well).
// `seen` keeps a mapping that merges itself from being walked again.
void place_merged_values(const State& st, py::handle composer, py::handle source, std::vector<py::object>& seen) {
    const NodeKind kind = kind_of(st, source);
    if (kind == NodeKind::sequence) {
        py::tuple elements = snapshot(get_attr(source, st.name_value));
        for_each_in_tuple(elements, [&](const py::object& element) {
            if (kind_of(st, element) == NodeKind::mapping) place_merged_values(st, composer, element, seen);
        });
        return;
    }
    if (kind != NodeKind::mapping) return;
    for (const py::object& node : seen) {
        if (node.ptr() == source.ptr()) return;
    }
    seen.push_back(borrow(source));
    RecursionGuard guard(" while placing merged YAML values");
    py::tuple children = snapshot(get_attr(source, st.name_value));
    if (py::object style = getattr_opt(source, st.name_flow_style); style && style.ptr() == Py_True) {
        place_empty_flow_values(st, composer, children);
    }
    for_each_in_tuple(children, [&](const py::object& child) {
        py::tuple pair = snapshot(child);
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) return;
        py::object value = tuple_item(pair, 1);
        const NodeKind value_kind = kind_of(st, value);
        if (value_kind != NodeKind::mapping && value_kind != NodeKind::sequence) return;
        if (is_merge_key(st, tuple_item(pair, 0))) place_merged_values(st, composer, value, seen);
    });
}

// Positions a scalar's own record, and links the children of a mapping or
// sequence to the records their own records go into, before the base
// loader constructs them.  The own record of any other node never reaches
// the tree, and nothing outside the loader sees it, so none is made.
// Returns the scalar's link.
py::object record_node(State& st, py::handle self, py::handle node, NodeKind kind) {
    Linking linking(self);
    if (kind == NodeKind::scalar) {
        py::object file = loader_attr(st, self, st.name_loader_file);
        py::object mark = get_attr(node, st.name_start_mark);
        py::object line = get_attr(mark, st.name_line);
        py::object column = get_attr(mark, st.name_column);
        py::object owner = link_of(st, linking, node);
        if (!owner) return owner;
        NodeLink& link = as_link(owner);
        if (link.record) {
            set_position(st, link.record, file, line, column);
        } else {
            link.record = new_location(st, file, line, column);
        }
        return owner;
    }
    if (kind == NodeKind::other) return py::object();

    // A node that was never linked (content that the base loader reaches
    // only through a merge key) records nothing, and neither do its
    // children; it must not stop the load.
    py::object own = find_link(st, node);
    py::object parent = own ? as_link(own).parent : py::object();
    if (own) linking.known(as_link(own).document);
    // The children are held in a tuple of our own: linking them calls into
    // Python (attribute stores, allocations that may run finalizers), which
    // may change the node's list under us.
    py::tuple children = snapshot(get_attr(node, st.name_value));

    if (kind == NodeKind::mapping) {
        py::object composer;
        bool composer_looked = false;
        if (py::object style = getattr_opt(node, st.name_flow_style); style && style.ptr() == Py_True) {
            composer = composer_of(st, self);
            composer_looked = true;
            if (composer) place_empty_flow_values(st, composer, children);
        }
        for_each_in_tuple(children, [&](const py::object& child) {
            py::tuple pair = snapshot(child);
            if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
                raise(PyExc_ValueError, "mapping node pairs must hold a key and a value");
            }
            py::object key_node = tuple_item(pair, 0), value_node = tuple_item(pair, 1);
            const NodeKind value_kind = kind_of(st, value_node);
            if ((value_kind == NodeKind::mapping || value_kind == NodeKind::sequence) && is_merge_key(st, key_node)) {
                if (!composer_looked) {
                    composer = composer_of(st, self);
                    composer_looked = true;
                }
                std::vector<py::object> seen;
                if (composer) place_merged_values(st, composer, value_node, seen);
            }
            py::object key_owner = link_of(st, linking, key_node);
            if (!key_owner) return;
            NodeLink& key = as_link(key_owner);
            if (!key.record) key.record = new_location(st);
            if (parent) key.parent = parent;
            if (py::object value = link_of(st, linking, value_node)) as_link(value).parent = key.record;
        });
        return py::object();
    }
    py::object file = loader_attr(st, self, st.name_loader_file);
    for_each_in_tuple(children, [&](const py::object& element, Py_ssize_t i) {
        py::object element_mark = get_attr(element, st.name_start_mark);
        py::object element_record = new_location(st, file, get_attr(element_mark, st.name_line),
                                                  get_attr(element_mark, st.name_column));
        if (parent) set_item(parent, steal(PyLong_FromSsize_t(i)), element_record);
        if (py::object link = link_of(st, linking, element)) as_link(link).parent = std::move(element_record);
    });
    return py::object();
}

py::object loader_construct_object(Args& a) {
    State& st = a.state<State>();
    py::handle self = a[0], node = a[1];
    py::handle deep = a.get(2, Py_False);
    const NodeKind kind = kind_of(st, node);
    py::object link;
    if (!loader_attr(st, self, st.name_loader_locations).is_none()) link = record_node(st, self, node, kind);

    PyObject* args[] = {nullptr, node.ptr(), deep.ptr()};
    py::object data = call_super(st, st.object_cache, self, st.name_construct_object, args + 1, 1, st.kwnames_deep.ptr());

    if (kind == NodeKind::scalar && !loader_attr(st, self, st.name_loader_locations).is_none()) {
        if (!link) link = find_link(st, node);
        if (link && as_link(link).parent && as_link(link).record) {
            set_item(as_link(link).parent, data, as_link(link).record);
        }
    }
    return data;
}

// ---------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------

void exec_locations(Module& m) {
    State& st = m.make_state<State>();
    py::object yaml = import("yaml");
    st.basename = import_from("os.path", "basename");
    st.mutable_mapping = import_from("collections.abc", "MutableMapping");
    st.mutable_sequence = import_from("collections.abc", "MutableSequence");
    st.maps.set_list_extend(import_from("vandra.utils.dicts", "LIST_EXTEND_PATTERN"), "");
    m.attr("LIST_EXTEND_PATTERN", st.maps.list_extend_pattern);
    st.node_link_type_ref = make_node_link_type();
    st.node_link_type = reinterpret_cast<PyTypeObject*>(st.node_link_type_ref.ptr());
    st.mapping_node = yaml.attr("MappingNode");
    st.sequence_node = yaml.attr("SequenceNode");
    st.scalar_node = yaml.attr("ScalarNode");
    st.location = make_location_type(m);
    st.location_type = reinterpret_cast<PyTypeObject*>(st.location.ptr());
    st.maps.dict_alike = st.location_type;
    m.attr("Location", st.location);
    m.def("location_deepcopy", "d", nullptr, location_deepcopy);
    m.def("recursive_location_update", "data, new_data, locations, new_locations, list_extend=False", nullptr,
          recursive_location_update);
    m.def("recursive_location_setdefault", "data, new_data, locations, new_locations", nullptr,
          recursive_location_setdefault);

    st.loader = ClassBuilder(m, "LocSafeLoader", py::make_tuple(yaml.attr("SafeLoader")), nullptr)
                    .method("__init__", "self, stream, *, locations=None, file_name=None", nullptr, loader_init)
                    .method("check_node", "self", nullptr, loader_check_node)
                    .method("get_node", "self", nullptr, loader_get_node)
                    .method("get_single_node", "self", nullptr, loader_get_single_node)
                    .method("dispose", "self", nullptr, loader_dispose)
                    .method("get_single_data", "self", nullptr, loader_get_single_data)
                    .method("check_data", "self", nullptr, loader_check_data)
                    .method("get_data", "self", nullptr, loader_get_data)
                    .method("construct_document", "self, node", nullptr, loader_construct_document)
                    .method("construct_object", "self, node, deep=False", nullptr, loader_construct_object)
                    .build();
    m.attr("LocSafeLoader", st.loader);

    st.safe_loader = yaml.attr("SafeLoader");
    st.string_io = import_from("io", "StringIO");
    st.text_file = import_from("io", "TextIOWrapper");
    py::object reader = import_from("yaml.reader", "Reader");
    st.non_printable = reader.attr("NON_PRINTABLE");
    st.mark = import_from("yaml.error", "Mark");
    st.parsing_names = parsing_names(st, false);
    st.own_parsing_names = parsing_names(st, true);
    if (truth(yaml.attr("__with_libyaml__"))) {
        st.guarded_descend = m.function("descend_resolver", "LocSafeLoader.descend_resolver", "self, current_node, current_index",
                                        nullptr, guarded_descend);
        st.composer_type = ClassBuilder(m, "_LibyamlComposer", py::make_tuple(import_from("yaml._yaml", "CParser")), nullptr).build();
    }
    // VANDRA_LOCATED_NATIVE=off (or 0) keeps the native road off for a
    // whole process, as the class attribute does for a class; None where
    // this build cannot take it.
    const char* setting = std::getenv("VANDRA_LOCATED_NATIVE");
    st.native_default = !(setting && (std::string_view(setting) == "off" || std::string_view(setting) == "0"));
    prepare_native(st);
    set_attr(st.loader, st.name_native, st.native_ready ? py::object(py::bool_(st.native_default)) : py::none());
}

}  // namespace
}  // namespace vandra

VANDRA_MODULE(locations, vandra::exec_locations)
